/* The platform seam: every reading and change of the system clock and every
 * PPS-API call goes through here.  The real backend calls Linux; tests and
 * the simulator install their own table with platform_use(). */
#ifndef HORLO_PLATFORM_H
#define HORLO_PLATFORM_H

#include <sys/timepps.h>
#include <sys/timex.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct platform_ops {
    /* CLOCK_REALTIME */
    int (*clock_gettime_real)(struct timespec *ts);
    int (*clock_settime_real)(const struct timespec *ts);
    int (*ntp_adjtime)(struct timex *tx);
    /* Opening a pulse input by path; the simulator serves its own paths. */
    int (*pps_open)(const char *path, int flags);
    int (*pps_close)(int fd);
    int (*pps_create)(int fd, pps_handle_t *handle);
    int (*pps_destroy)(pps_handle_t handle);
    int (*pps_getcap)(pps_handle_t handle, int *mode);
    int (*pps_getparams)(pps_handle_t handle, pps_params_t *params);
    int (*pps_setparams)(pps_handle_t handle, const pps_params_t *params);
    int (*pps_fetch)(pps_handle_t handle, int tsformat, pps_info_t *info,
                     const struct timespec *timeout);
};

/* The Linux backend. */
extern const struct platform_ops platform_linux;
/* The table in use; platform_linux until platform_use() changes it. */
extern const struct platform_ops *platform;
void platform_use(const struct platform_ops *ops);

/* Convenience wrappers for the clock. */
int plat_clock_gettime(struct timespec *ts);
int plat_clock_settime(const struct timespec *ts);
int plat_ntp_adjtime(struct timex *tx);
time_t plat_time(void);

#ifdef __cplusplus
}

/* ntp_adjtime's frequency unit: scaled ppm, 2^-16 ppm, so 65536e6 units per
 * s/s.  The capture-both mask of the PPS API is the kernel's PPS_CAPTUREBOTH. */
constexpr double SCALED_PPM = 65536e6;
#endif
#endif
