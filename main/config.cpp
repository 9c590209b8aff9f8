// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
struct configlist *gcfl = nullptr;
void init_config(evContext) {}
struct configlist *ConfigCreate(void) { return nullptr; }
void ConfigDestroy(struct configlist *) {}
int ConfigAdd(struct configlist *, const char *, conffunc_t *, const char *) { return 0; }
void ConfigDel(struct configlist *, const char *) {}
int ConfigCall(struct configlist *, evContext, FILE *, void *, char **, int) { return -1; }
void ConfigHelp(FILE *f, const char *t) { fprintf(f, "%s\n", t); }
void ConfigSource(evContext, FILE *, FILE *, int, int) {}
}
