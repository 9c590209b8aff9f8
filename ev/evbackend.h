/* The backend seam of the event library: where the loop takes "now" and how
 * it waits.  The real backend (the time base of evSetOption's "monotime",
 * epoll waits) is in use unless evUseBackend() puts another in place; the
 * simulator's backend in sim/ runs the loop in simulated time.  A backend
 * may serve descriptors of its own (the simulator's serial ports): the loop
 * registers them with no kernel, and the backend reports them ready. */
#ifndef HORLO_EVBACKEND_H
#define HORLO_EVBACKEND_H

#include "eventlib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ev_backend {
    /* The time base of the timers: what evNowTime() returns. */
    struct timespec (*now)(void);
    /* One wait of the loop of ctx for descriptor events, for at most
     * *timeout (NULL: without limit), the time to the next timer or to the
     * run's limit.  It collects events with evWaitKernel and evPostReady;
     * the loop then runs the timers due at now() and the callbacks of the
     * events.  0, or -1 with errno. */
    int (*wait)(evContext ctx, const struct timespec *timeout);
    /* 1 when descriptor fd is served by the backend itself. */
    int (*owns)(int fd);
};

/* Puts a backend in use for the whole process; NULL: the real one. */
void evUseBackend(const struct ev_backend *backend);

/* ---- for a backend's wait ---- */
/* Waits for the kernel's descriptors for at most *timeout (NULL: without
 * limit; zero: a look that does not wait); the events found join those of
 * this wait.  0, or -1 with errno. */
int evWaitKernel(evContext ctx, const struct timespec *timeout);
/* 1 when a kernel descriptor is watched at all. */
int evKernelWatched(evContext ctx);
/* Watches on descriptors that are ready at every look (regular files,
 * /dev/null), which epoll does not take. */
int evAlwaysReady(evContext ctx);
/* Events collected in this wait so far. */
int evEventsCollected(evContext ctx);
/* The backend's own descriptor fd is ready for `eventmask` (EV_READ, ...):
 * 1 when a watch of ctx takes the event, 0 when none watches for it. */
int evPostReady(evContext ctx, int fd, int eventmask);
/* One turn of the loop: a wait, the due timers, the callbacks.  `limit`
 * (NULL: none) bounds the wait; 1 when now() has reached it (the callbacks
 * of the wait have run, the timers due then have not), 0 after a turn, -1
 * with errno as evMainLoop. */
int evRunTurn(evContext ctx, const struct timespec *limit);

#ifdef __cplusplus
}
#endif
#endif
