/* What only the tests and the simulator use: the places they move away
 * from the machine's own before starting the daemon's subsystems, and the
 * resets that let them start over.  horlod itself never calls these.
 *
 * Every subsystem and module that holds state has, beside its initialiser,
 * a reset named reset_<name> that puts its state back to what it was before
 * the initialiser ran (modules too: reset_dcf77 beside dcf77_init).
 * reset_subsystems() calls them all, in the reverse order of
 * init_subsystems(); a new one is declared here and added to that list. */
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

/* Every reset below, in the reverse order of init_subsystems() (main.cpp). */
void reset_subsystems(void);

/* ntpv4/ntpv4.cpp: closes the NTP sockets, forgets instances, configured
 * servers and the partner table. */
void reset_ntpv4(void);
/* dcf77/dcf77.cpp: drops the DCF77 instances, the module's commands and log
 * handles; dcf77_init may run again. */
void reset_dcf77(void);
/* oncore_m12/oncore_m12.cpp: forgets every M12 instance (closing its serial port and
 * joining its almanac worker) and the module's commands, log handles and
 * message index, so that oncore_m12_init can run again. */
void reset_oncore_m12(void);
/* watch.cpp: closes the LED devices. */
void reset_watch(void);
/* clockstate.cpp: back to the start-up state: NOSRC, nothing followed, no
 * selector. */
void reset_clockstate(void);
/* source.cpp: drops every registered record and restarts numbering. */
void reset_source(void);
/* leap.cpp: the leap-second list read at start (the time zone data's);
 * NULL before init_leap: none. */
extern const char *leap_list_path;
/* leap.cpp: no announcement, no list, nothing armed. */
void reset_leap(void);
/* leap.cpp: the latest word of a source on the next leap second (SourceLeap),
 * with its end, or LEAP_UNHEARD. */
#define LEAP_UNHEARD 99
int leap_word(const struct source *src, time_t *end);
/* drift.cpp: no drift file, its timer cleared, not read yet. */
void reset_drift(void);
/* pllstep.cpp: the step policy's defaults, no update seen. */
void reset_pllstep(void);
/* pll.cpp: forgets the frequency dither remainder of kern_freq. */
void reset_pll(void);
/* shmem.cpp: unmaps and forgets the status file (every payload address
 * handed out before becomes invalid). */
void reset_shmem(void);

#ifdef __cplusplus
}
#endif
#endif
