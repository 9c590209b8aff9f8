/* The terminal of a daemon started with -d. */
#ifndef HORLO_MAIN_TERMINAL_H
#define HORLO_MAIN_TERMINAL_H

#include "horlo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Remembers the descriptor flags of standard input, output and error and
 * restores them on every way out (exit, the terminating signals); the
 * event loop makes a watched terminal non-blocking, and the shell that
 * shares it would inherit that. */
void terminal_keep_flags(void);
/* Puts standard output and error behind output queues, so that a terminal
 * read slowly neither loses output nor stalls the loop. */
void terminal_queue_output(evContext ctx);

#ifdef __cplusplus
}
#endif
#endif
