/* Declarations private to the daemon: initialisers and the pieces that
 * subsystems of the daemon share but modules do not see. */
#ifndef HORLO_MAIN_INTERNAL_H
#define HORLO_MAIN_INTERNAL_H

#include "horlo.h"

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisers, in start-up order. */
void init_config(evContext ctx);
void init_log(evContext ctx);
void init_shmem(evContext ctx);
void init_load(evContext ctx);
void init_pll(evContext ctx);
void init_pllmath(evContext ctx);
void init_record(evContext ctx);
void init_telnet(evContext ctx);
void init_source(evContext ctx);
void init_watch(evContext ctx);
void run_shmem(void);

/* Runs every initialiser of the daemon in start-up order. */
void init_subsystems(evContext ctx);
/* Runs the event loop; exits 0 once nothing is left to wait for, 1 on failure. */
void horlod_loop(evContext ctx) __attribute__((noreturn));

/* Program name for fatal messages and warnings. */
extern const char *progname;

/* The global command table. */
extern struct configlist *gcfl;

/* Log tree internals. */
extern struct logh *top;
extern int term_fd;
void log_close(int fd);

/* Status file path; horlod always uses SHMEM_PATH. */
extern const char *shmem_path;
/* Unmaps and forgets the status file (tests and the simulator start over;
 * every payload address handed out before becomes invalid). */
void shmem_reset(void);

/* Resolver: starts a lookup's worker thread; pthread_create unless a test
 * replaces it to make thread creation fail. */
extern int (*resolver_thread_create)(pthread_t *, const pthread_attr_t *,
                                     void *(*)(void *), void *);

/* Data recording: period of the resource-usage report (60 s; tests shorten
 * it before starting the report). */
extern struct timespec resource_interval;

/* Kernel clock interface and loop filter log handle ("debug pll"). */
extern struct logh *L_pll;
extern struct logh *Lsource;

/* Handler of the "pllmath" command. */
int pllmath_cfg(evContext ctx, FILE *f, void *priv, char **tok, int flag);
/* Forgets the frequency dither remainder of kern_freq (tests, restarts). */
void kern_freq_reset(void);

/* Clock state machine. */
const char *state_name(enum clk_state_e st);
const char *ref_name(enum src_state_e st);
void timer_kick(struct source *sid);
extern struct source *sync_source;

/* Source registry internals used by the selection tick. */
int source_hist0(double update_rate);
int source_source(evContext ctx, FILE *f, void *priv, char **tok, int flag);
void source_mark_deleted_lost(void);
void source_housekeeping(int stepped);
/* Drops every registered record and restarts numbering (tests only). */
void source_reset(void);

/* Selection tick: timer, system-variables chunk, state. */
void source_timer(evContext ctx, void *uap, struct timespec t0, struct timespec dt);
void clockstate_start(evContext ctx);
/* Back to the start-up state: NOSRC, nothing followed, no selector (tests). */
void clockstate_reset(void);
struct horlo_shmem *clockstate_shmem(void);

/* Status LEDs.  Device nodes live under led_dev_dir; where one is missing,
 * the LED class directory under led_sys_dir is driven instead. */
extern const char *led_dev_dir;
extern const char *led_sys_dir;
void watch_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
/* Nanoseconds from a UTC reading to the next usable second boundary. */
long watch_interval(struct timespec utc);
/* Closes the LED devices (tests). */
void watch_close(void);

#ifdef __cplusplus
}
#endif
#endif
