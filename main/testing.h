/* What only the tests use: a look into a part's state that the daemon
 * itself never needs.  Between cases the tests start over with the daemon's
 * own fini_subsystems()/init_subsystems() pair, and give their own places
 * through struct daemon_settings (internal.h). */
#ifndef HORLO_MAIN_TESTING_H
#define HORLO_MAIN_TESTING_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* leap.cpp: the latest word of a source on the next leap second (SourceLeap),
 * with its end, or LEAP_UNHEARD. */
#define LEAP_UNHEARD 99
int leap_word(const struct source *src, time_t *end);

#ifdef __cplusplus
}
#endif
#endif
