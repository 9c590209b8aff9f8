/* Simulated time for the event library.  Once enabled, evNowTime() reads a
 * simulated monotonic clock, and the loop, whenever no descriptor is ready,
 * jumps straight to the next timer's due time instead of sleeping, so hours
 * of daemon time run in seconds and deterministically.  Process-wide;
 * enable before the first timer is set. */
#ifndef HORLO_EVSIM_H
#define HORLO_EVSIM_H

#include "eventlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* evNowTime() starts at `start` (any value; the monotonic origin). */
void evSimEnable(struct timespec start);
void evSimDisable(void);
int evSimActive(void);
/* Simulated time elapsed since evSimEnable. */
struct timespec evSimElapsed(void);
/* Called after each advance of simulated time, with the new evNowTime(). */
void evSimSetHook(void (*hook)(struct timespec now, void *arg), void *arg);
/* Runs the loop of ctx until simulated time reaches `until` (an evNowTime()
 * value): returns 0 then, or -1 as evMainLoop does when it ends earlier.
 * Timers due before `until` run; those due exactly at `until` are left for
 * the next run.  Time then stands at `until`, also when only descriptor
 * watches remain. */
int evSimRunUntil(evContext ctx, struct timespec until);

#ifdef __cplusplus
}
#endif
#endif
