/* Output queues: streams whose bytes wait in memory until their
 * non-blocking descriptor can take them, so that a slow reader neither
 * loses output nor stalls the event loop. */
#ifndef HORLO_MAIN_OUTQ_H
#define HORLO_MAIN_OUTQ_H

#include "horlo.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most bytes a session's queue may hold; past it the session is closed. */
#define OUTQ_SESSION_BOUND (4u << 20)
/* Most bytes the terminal's queue may hold; past it output is dropped and
 * one line later says how much. */
#define OUTQ_TERMINAL_BOUND (1u << 20)

/* A stream for a telnet session on its connected socket fd, which it owns:
 * closing the stream hangs up and closes fd at once.  Null with errno when
 * it cannot be had. */
FILE *outq_session(evContext ctx, int fd);
/* An unbuffered stream for the terminal's descriptor fd, which stays open.
 * Descriptors on the same file share one queue, so their order holds. */
FILE *outq_terminal(evContext ctx, int fd);
/* A further stream on the queue of f, for output that may outlive f's
 * owner (a lookup's answer): once the owner closed, it writes nowhere.
 * Null when f has no queue. */
FILE *outq_share(FILE *f);
/* 1 when f is a stream of a queue. */
int outq_is_queued(FILE *f);
/* The descriptor a stream writes to: the queue's, else fileno(). */
int outq_fd(FILE *f);
/* Appends text to the queue that writes to fd; 0, or -1 when fd has none. */
int outq_write_fd(int fd, const char *p, size_t n);
/* Writes what the queues hold for at most timeout_ms (at exit). */
void outq_drain_all(int timeout_ms);

#ifdef __cplusplus
}
#endif
#endif
