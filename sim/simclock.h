/* The simulated system clock: a model of a machine's clock against true
 * time, with an initial offset, an oscillator frequency error and a random
 * walk of that frequency, steered by what the daemon writes through
 * ntp_adjtime and stepped by clock_settime.  Used by unit tests and by the
 * whole-daemon simulator through a platform_ops table. */
#ifndef HORLO_SIMCLOCK_H
#define HORLO_SIMCLOCK_H

#include <sys/timex.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct simclock_config {
    struct timespec start; /* true UTC at the start of the run */
    double offset;         /* initial offset: system clock minus true time, s */
    double freq;           /* oscillator frequency error, s/s (+: runs fast) */
    double wander;         /* random-walk of the frequency, (s/s) per sqrt(s) */
    unsigned long seed;
};

/* Resets the model.  True time is then start until the time base moves. */
void simclock_init(const struct simclock_config *cfg);
/* Where true time comes from: a function returning the elapsed true time
 * since the start (the simulator passes the event library's simulated
 * clock).  NULL: a manual time base moved with simclock_advance(). */
void simclock_set_timebase(struct timespec (*elapsed)(void));
void simclock_advance(double seconds);

struct timespec simclock_true(void);          /* true UTC now */
struct timespec simclock_start(void);         /* true UTC at the start */
double simclock_offset(void);                 /* system minus true, s, now */
/* System minus UTC, s, now: the offset less the leap seconds of the run so
 * far (UTC is behind true time by each inserted second); a clock whose
 * kernel applied the run's leaps where UTC has them reads as it did before. */
double simclock_utc_offset(void);
/* The system clock's reading at a true instant near now (PPS timestamps). */
struct timespec simclock_system_at(struct timespec true_time);
double simclock_kernel_freq(void);            /* last frequency written, s/s */
int simclock_steps(void);                     /* clock_settime calls so far */
/* Leap seconds the simulated kernel inserted (+1 each) or deleted (-1). */
int simclock_leap_seconds(void);
/* Moves the system clock by `seconds` as someone other than the daemon
 * would (an operator, another program); not counted in simclock_steps. */
void simclock_jump(double seconds);

/* platform_ops entries */
int simclock_gettime(struct timespec *ts);
int simclock_settime(const struct timespec *ts);
int simclock_adjtime(struct timex *tx);

#ifdef __cplusplus
}
#endif
#endif
