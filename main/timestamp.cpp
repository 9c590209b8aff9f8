// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
void TsNormalize(struct ts *) {}
void TsTimeval(struct ts *, struct timeval *) {}
void TsTimespec(struct ts *, struct timespec *) {}
void TsNTPtime(struct ts *, uint64_t *) {}
char *TsFormat(struct ts *, char *b) { return b; }
double TsDiff(struct ts *, struct ts *) { return 0; }
uint64_t TsNTPNow(void) { return 0; }
}
