// Placeholder until the event library is built.
#include "eventlib.h"
#include <errno.h>
extern "C" {
// Fails without writing the handle, so the caller's evContext keeps whatever it held before.
int evCreate(evContext *) { return -1; }
int evSetOption(evContext *, const char *, int) { return -1; }
int evSetDebug(evContext, int, FILE *) { return -1; }
// Returns at once instead of looping, and is the one stub here that sets errno.
int evMainLoop(evContext) { errno = ENOENT; return -1; }
int evSelectFD(evContext, int, int, evFileFunc, void *, evFileID *) { return -1; }
int evDeselectFD(evContext, evFileID) { return -1; }
int evSetTimer(evContext, evTimerFunc, void *, struct timespec, struct timespec, evTimerID *) { return -1; }
int evClearTimer(evContext, evTimerID) { return -1; }
int evResetTimer(evContext, evTimerID, evTimerFunc, void *, struct timespec, struct timespec) { return -1; }
int evConfigTimer(evContext, evTimerID, const char *, int) { return -1; }
// Stores both values as given, with no carry: n = 1500000000 stays in tv_nsec.
struct timespec evConsTime(time_t s, long n) { struct timespec t = {s, n}; return t; }
struct timespec evUTCTime(void) { return evConsTime(0, 0); }
// Time stands at zero, so two readings never differ.
struct timespec evNowTime(void) { return evConsTime(0, 0); }
}
