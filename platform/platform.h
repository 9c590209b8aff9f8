/* The platform seam: every reading and change of the system clock, every
 * PPS-API call and every serial-port call goes through here.  The real
 * backend calls Linux; tests and the simulator install their own table with
 * platform_use(). */
#ifndef HORLO_PLATFORM_H
#define HORLO_PLATFORM_H

#include <sys/timepps.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>

#include "serialport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits on the wire per character of a serial line: start bit, data,
 * parity, stop bits. */
unsigned serial_char_bits(const struct serial_settings *s);
/* 1 when the rate is one of serialport.h's, else 0. */
int serial_rate_known(unsigned baud);
/* 1 when data bits, parity and stop bits are a framing a UART has. */
int serial_framing_valid(const struct serial_settings *s);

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
    /* Serial ports (the module calls of serialport.h).  serial_open fails
     * as SerialOpen does; serial_read and serial_write behave as read(2)
     * and write(2) on a non-blocking descriptor: a line that hung up reads
     * as end of file or an error. */
    int (*serial_open)(const char *path, const struct serial_settings *s, const char **failed);
    ssize_t (*serial_read)(int fd, void *buf, size_t n);
    ssize_t (*serial_write)(int fd, const void *buf, size_t n);
    int (*serial_close)(int fd);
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
