// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
int PpsCreate(struct ppsdev **, int) { return 0; }
int PpsConfig(evContext, FILE *, void *, char **, int) { return -1; }
int PpsPickup(struct ppsdev **, struct ts *, int) { return 0; }
}
