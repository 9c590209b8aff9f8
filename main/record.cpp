// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
void init_record(evContext) {}
void record(const char *, int, const void *, int) {}
int rrrdupdate(const char *, const char *, const char *, ...) { return -1; }
}
