// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
int resolver(evContext, const char *, const char *, int, int, int, resfunc_t *, void *, FILE *) { return -1; }
}
