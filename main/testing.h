/* What only the tests and the simulator use: the places they move away
 * from the machine's own before starting the daemon's subsystems.  horlod
 * itself never changes these.  Between cases they start over with the
 * daemon's own fini_subsystems()/init_subsystems() pair (internal.h). */
#ifndef HORLO_MAIN_TESTING_H
#define HORLO_MAIN_TESTING_H

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status LEDs (watch.cpp): device nodes live under led_dev_dir; where one is
 * missing, the LED class directory under led_sys_dir is driven instead.
 * Either one NULL before init_watch: no LED is opened, driven or warned about. */
extern const char *led_dev_dir;
extern const char *led_sys_dir;

/* Resolver (resolver.cpp): starts a lookup's worker thread; pthread_create
 * unless a test replaces it to make thread creation fail. */
extern int (*resolver_thread_create)(pthread_t *, const pthread_attr_t *,
                                     void *(*)(void *), void *);

/* Data recording (record.cpp): period of the resource-usage report (60 s;
 * tests shorten it before starting the report). */
extern struct timespec resource_interval;

/* leap.cpp: the leap-second list read at start (the time zone data's);
 * NULL before init_leap: none. */
extern const char *leap_list_path;
/* leap.cpp: the latest word of a source on the next leap second (SourceLeap),
 * with its end, or LEAP_UNHEARD. */
#define LEAP_UNHEARD 99
int leap_word(const struct source *src, time_t *end);

#ifdef __cplusplus
}
#endif
#endif
