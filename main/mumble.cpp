// Placeholder until this subsystem is built.
#include "internal.h"
#include <stdlib.h>
extern "C" {
void WarnV(FILE *, int, const char *, va_list) {}
int Warn(FILE *, int, const char *, ...) { return -1; }
void Err(FILE *, int, const char *, ...) { exit(1); }
int update_string(FILE *, char **, const char *) { return -1; }
void fhexdump(FILE *, unsigned, const void *) {}
}
