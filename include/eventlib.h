/* Event library: the eventlib API (contexts, timers, descriptor watches,
 * listening sockets, main loop, time helpers).  Part of the module
 * interface: plug-ins call these functions from the daemon. */
#ifndef HORLO_EVENTLIB_H
#define HORLO_EVENTLIB_H

#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct { void *opaque; } evContext;
typedef struct { void *opaque; } evFileID;
typedef struct { void *opaque; } evTimerID;
typedef struct { void *opaque; } evConnID;

#define EV_READ   0x01
#define EV_WRITE  0x02
#define EV_EXCEPT 0x04

typedef void (*evFileFunc)(evContext ctx, void *uap, int fd, int evmask);
typedef void (*evTimerFunc)(evContext ctx, void *uap, struct timespec due,
                            struct timespec inter);
typedef void (*evConnFunc)(evContext ctx, void *uap, int fd, const void *la,
                           int lalen, const void *ra, int ralen);

int evCreate(evContext *ctx);
int evDestroy(evContext ctx);
/* Global options (ctx NULL): "monotime" 1 puts every timer on CLOCK_MONOTONIC. */
int evSetOption(evContext *ctx, const char *option, int value);
int evSetDebug(evContext ctx, int level, FILE *output);
/* Runs until an error; returns -1 with errno ENOENT when no timer and no
 * watch remains. */
int evMainLoop(evContext ctx);

int evSelectFD(evContext ctx, int fd, int eventmask, evFileFunc func,
               void *uap, evFileID *id);
int evDeselectFD(evContext ctx, evFileID id);

/* due {0,0} means now; inter {0,0} makes a one-shot timer. */
int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id);
int evClearTimer(evContext ctx, evTimerID id);
int evResetTimer(evContext ctx, evTimerID id, evTimerFunc func, void *uap,
                 struct timespec due, struct timespec inter);
/* param "rate" computes the next due time as due + inter, "interval" as
 * now + inter (the default); the value is not looked at. */
int evConfigTimer(evContext ctx, evTimerID id, const char *param, int value);

int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap,
             evConnID *id);
int evCancelConn(evContext ctx, evConnID id);

struct timespec evConsTime(time_t sec, long nsec);
/* A span of `seconds` as a timespec: rounded to the nearest nanosecond, a
 * half away from zero, so that a span and its negation differ only in sign;
 * 0 <= tv_nsec < 1e9 also when negative (-0.25 s is {-1, 750000000}).  NaN
 * gives {0, 0}; a magnitude that time_t cannot hold, an infinity included,
 * gives the longest span of its sign. */
struct timespec evSecTime(double seconds);
struct timespec evAddTime(struct timespec a, struct timespec b);
struct timespec evSubTime(struct timespec a, struct timespec b);
int evCmpTime(struct timespec a, struct timespec b);
/* The timer time base: CLOCK_MONOTONIC with "monotime", else the UTC clock. */
struct timespec evNowTime(void);
/* The system's real-time (UTC) clock, read through the platform seam. */
struct timespec evUTCTime(void);

#ifdef __cplusplus
}

/* Nanoseconds in a second: the one name for it across the tree. */
constexpr long NS_PER_SEC = 1000000000L;
#endif
#endif
