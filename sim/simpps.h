/* Simulated PPS devices: pulse edges happen in true time and are stamped by
 * the simulated system clock (simclock), each flank with its own sequence
 * number, so the daemon's own clock errors show in the timestamps as on real
 * hardware.  A device is known by the path the configuration names. */
#ifndef HORLO_SIMPPS_H
#define HORLO_SIMPPS_H

#include <sys/timepps.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A source of pulses: fills the true times of the next pulse's assert
 * (start) and clear (end) edges; returns 0, or -1 when no pulse follows. */
typedef int simpps_next_t(void *priv, struct timespec *assert_true, struct timespec *clear_true);

/* Registers a device at `path` fed by a generator (DCF77 and GPS feeds). */
int simpps_add_generator(const char *path, simpps_next_t *next, void *priv, int caps);
/* A 1 PPS signal: pulse `width` s long at every true second plus Gaussian
 * `jitter` s, each pulse missing with probability `dropout`. */
int simpps_add_pulse(const char *path, double width, double jitter, double dropout,
                     unsigned long seed);
/* The 1 PPS signal at `path` misses every pulse of a true second in
 * [from, to): the source is lost, and back at `to`.  -1 with ENOENT where
 * `path` is no such signal. */
// The pulses of a 1 PPS device `path` start `delay` seconds after the true
// second: a receiver that is off.  0, or -1 with errno.
int simpps_pulse_delay(const char *path, double delay);
int simpps_pulse_gap(const char *path, struct timespec from, struct timespec to);
/* Edges from a file in the PPS simulation-file line format, taken as true
 * times; a line becomes visible once true time has passed its edges. */
int simpps_add_file(const char *path, const char *edges_file);
void simpps_reset(void);

/* platform_ops entries */
int simpps_open(const char *path, int flags);
int simpps_close(int fd);
int simpps_create(int fd, pps_handle_t *handle);
int simpps_destroy(pps_handle_t handle);
int simpps_getcap(pps_handle_t handle, int *mode);
int simpps_getparams(pps_handle_t handle, pps_params_t *params);
int simpps_setparams(pps_handle_t handle, const pps_params_t *params);
int simpps_fetch(pps_handle_t handle, int tsformat, pps_info_t *info,
                 const struct timespec *timeout);

#ifdef __cplusplus
}
#endif
#endif
