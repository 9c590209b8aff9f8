/* Declarations private to the daemon: initialisers and the pieces that
 * subsystems of the daemon share but modules do not see, grouped by the file
 * that defines them.  What the parts take from the machine comes to their
 * initialisers in struct daemon_settings, so the simulator and the tests
 * give their own places without any hook in the daemon. */
#ifndef HORLO_MAIN_INTERNAL_H
#define HORLO_MAIN_INTERNAL_H

#include "horlo.h"

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
#include <climits>
#include <cmath>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a lookup's worker thread, as pthread_create does. */
typedef int resolver_thread_fn(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/* What the daemon's parts take from the machine, handed to each part's
 * initialiser by init_subsystems.  horlod runs with the defaults, the status
 * file of -S and, under -t, no leap-second list; the simulator and the tests
 * name their own. */
struct daemon_settings {
    /* The status file (init_shmem). */
    const char *status_file = SHMEM_PATH;
    /* The status LEDs (init_watch): device nodes under led_dev_dir; where
     * one is missing, the LED class directory under led_sys_dir.  Either
     * one NULL: no LED is opened, driven or warned about. */
    const char *led_dev_dir = "/dev/led";
    const char *led_sys_dir = "/sys/class/leds";
    /* The leap-second list read at start (init_leap), the time zone
     * data's; NULL: none. */
    const char *leap_list_path = "/usr/share/zoneinfo/leap-seconds.list";
    /* How a lookup's worker thread starts (init_resolver). */
    resolver_thread_fn *resolver_thread_create = pthread_create;
    /* Period of the resource-usage report (init_record). */
    struct timespec resource_interval = {60, 0};
};

/* main.cpp: start-up and the main loop. */
/* Program name for fatal messages and warnings. */
extern const char *progname;
/* Runs every initialiser of the daemon in start-up order, with the
 * settings s. */
void init_subsystems(evContext ctx, const struct daemon_settings *s);
/* Runs every finaliser in the reverse order: afterwards the daemon holds no
 * memory, descriptor, timer, watch or thread, and init_subsystems() may run
 * again.  Each fini_<part> releases all that init_<part> and the part's
 * commands took; the kernel clock is left as last written. */
void fini_subsystems(evContext ctx);
/* shutdown.cpp: SIGTERM and SIGINT finish every part (fini_subsystems),
 * after which the loop ends; installed once the parts have started, before
 * any command source. */
void shutdown_on_signals(evContext ctx);
/* The same end, from the loop's next turn: the -d terminal's end of input. */
void shutdown_at_eof(evContext ctx, void *unused);

/* Runs the event loop; exits 0 once nothing is left to wait for, 1 on failure. */
void horlod_loop(evContext ctx) __attribute__((noreturn));

/* config.cpp: the command tables. */
void init_config(evContext ctx);
/* Ends every command source and frees the command table. */
void fini_config(evContext ctx);
/* The global command table. */
extern struct configlist *gcfl;

/* log.cpp: the log tree. */
void init_log(evContext ctx);
/* Frees the log tree (every handle, the standard ones too). */
void fini_log(evContext ctx);
extern struct logh *top;
extern int term_fd;
void log_close(int fd);

/* shmem.cpp: the status file. */
/* Creates the status file at path (which must stay valid until
 * fini_shmem) with its identity chunk.  Chunks allocated while no file is
 * named -- before init_shmem, after fini_shmem -- live in private memory,
 * until fini_shmem. */
void init_shmem(evContext ctx, const char *path);
/* Unmaps and closes the status file (every payload address handed out
 * before becomes invalid) and forgets its path; the file stays for
 * readers. */
void fini_shmem(evContext ctx);
/* Stores the process id, which changes when the daemon detaches. */
void run_shmem(void);

/* load.cpp: loading modules. */
void init_load(evContext ctx);
/* Finishes the loaded plug-ins, last loaded first (before anything they
 * use is finished): one that exports a finaliser ("fini", or "<name>_fini"
 * as for its initialiser) is finished and closed; one without stays mapped,
 * for its commands, handles or selector may still point into it. */
void fini_plugins(evContext ctx);
/* fini_plugins, and the "load" command goes. */
void fini_load(evContext ctx);

/* pll.cpp: the kernel clock interface. */
void init_pll(evContext ctx);
/* Drops the log handle and the dither remainder; writes nothing to the
 * kernel, whose frequency stays as last written. */
void fini_pll(evContext ctx);
/* Log handle "debug pll" of the kernel interface and the loop filter. */
extern struct logh *L_pll;
/* The frequency last given to the kernel (written unless -D), seconds per
 * second. */
extern double pll_frequency;

/* pllmath.cpp: the loop filter. */
void init_pllmath(evContext ctx);
void fini_pllmath(evContext ctx);
/* Handler of the "pllmath" command. */
int pllmath_cfg(evContext ctx, FILE *f, void *priv, char **tok, int flag);
/* The frequency the loop works around, s/s; pll_math and pll_poll hand out
 * the base plus the loop's own correction. */
double pll_base(void);
/* Where a loop stood, to go on from there after a restart of the daemon. */
struct pll_resume {
    int st;
    double wa, mj, c, wamin;
};
/* Starts the loop around the frequency freq; with r, once acquisition has
 * caught the phase it goes on at r's gain and stage. */
void pll_warm_start(double freq, const struct pll_resume *r);
void pll_resume_data(struct pll_resume *r);

/* pllstep.cpp: when the state machine may step the clock. */
void init_pllstep(evContext ctx);
/* The step policy's defaults, no update seen. */
void fini_pllstep(evContext ctx);
enum step_verdict {
    STEP_NONE,    /* within the threshold: no step needed */
    STEP_DO,      /* step */
    STEP_SLEW,    /* beyond the threshold but past the update limit: slew */
    STEP_REFUSED, /* beyond the plausibility bound: the sample is not followed */
};
/* The verdict on the followed source's sample y (counts as one update). */
enum step_verdict pllstep_decide(const struct source *src, double y);
/* One more update: a sample fed to the loop. */
void pllstep_update(void);

/* drift.cpp: the drift file. */
void init_drift(evContext ctx);
/* Writes the drift file once more, if the loop has learned its frequency
 * (the daemon's clean exit), stops its timer and forgets the file. */
void fini_drift(evContext ctx);

/* leap.cpp: leap seconds. */
/* Reads the leap-second list at list_path (NULL: none). */
void init_leap(evContext ctx, const char *list_path);
/* No announcement, no list, nothing armed; the command goes. */
void fini_leap(evContext ctx);
/* Once a tick: decides from the sources and the list whether a leap second
 * is armed. */
void leap_tick(void);
/* STA_INS or STA_DEL while a leap second is armed, else 0: the kernel's
 * status bits that kern_freq writes with STA_PLL. */
int leap_status(void);
/* True for a sample about a second off around a leap second: one of a
 * source that has not applied it yet, not to be followed. */
bool leap_skip(double y);

/* record.cpp: data recording. */
/* The resource-usage report, once started, comes every resource_interval. */
void init_record(evContext ctx, struct timespec resource_interval);
/* Stops the resource report, closes the record socket, frees the remote
 * RRD settings. */
void fini_record(evContext ctx);

/* telnet.cpp: the telnet console. */
void init_telnet(evContext ctx);
/* Closes the listening socket (sessions are command sources, ended by
 * fini_config). */
void fini_telnet(evContext ctx);

/* source.cpp: the source registry. */
void init_source(evContext ctx);
/* Stops the selection tick, lets the selector go (DEINIT), drops every
 * registered record and restarts numbering. */
void fini_source(evContext ctx);
/* Log handle "debug source". */
extern struct logh *Lsource;
const char *ref_name(enum src_state_e st);
void timer_kick(struct source *sid);
/* The tick's update of one source: timer_kick and the source's counters. */
void source_kick(struct source_link *l);
int source_hist0(double update_rate);
int source_source(evContext ctx, FILE *f, void *priv, char **tok, int flag);
void source_mark_deleted_lost(void);
void source_housekeeping(int stepped);

/* clockstate.cpp: the selection tick, the clock state machine and the
 * system variables with their status-file chunk. */
const char *state_name(enum clk_state_e st);
extern struct source *sync_source;
void source_timer(evContext ctx, void *uap, struct timespec t0, struct timespec dt);
void clockstate_start(evContext ctx);
/* Stops the selection tick; back to the start-up state: NOSRC, nothing
 * followed, the default selector's slot empty. */
void clockstate_stop(evContext ctx);
struct horlo_shmem *clockstate_shmem(void);
/* The clock discipline as served, published at the end of every tick. */
struct horlo_sysstat *clockstate_sysstat(void);
/* 1 while the followed source's newest sample has been beyond the serving
 * bound (0.128 s) for 10 ticks in a row: the time is not to be served,
 * whatever the state. */
int clockstate_far_off(void);

/* tracking.cpp: the "clock" command, the state of the discipline at a
 * glance. */
void init_tracking(evContext ctx);
void fini_tracking(evContext ctx);

/* resolver.cpp: lookups in progress. */
/* Lookups from now on start their worker threads with thread_create. */
void init_resolver(evContext ctx, resolver_thread_fn *thread_create);
/* Waits for every lookup's worker thread and drops the lookup without
 * calling its requester back; lookups start with pthread_create again. */
void fini_resolver(evContext ctx);

/* builtin.cpp: the modules linked into the daemon, started after every
 * subsystem and finished before them. */
void init_builtin_modules(evContext ctx);
void fini_builtin_modules(evContext ctx);

/* watch.cpp: the status LEDs. */
/* Opens the LEDs under dev_dir, else sys_dir (see daemon_settings; either
 * NULL: none) and starts the LED timer. */
void init_watch(evContext ctx, const char *dev_dir, const char *sys_dir);
/* Stops the LED timer and closes the LED devices. */
void fini_watch(evContext ctx);
void watch_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
/* Nanoseconds from a UTC reading to the next usable second boundary. */
long watch_interval(struct timespec utc);

#ifdef __cplusplus
}

/* Defined here: small helpers of several files. */
/* Truncation toward zero into an int, saturating instead of overflowing (NaN
 * gives 0): tuning values come from operators, and the loop filter's mj
 * grows without bound while the gain is tightened. */
inline int trunc_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return int(v);
}
#endif
#endif
