// The real backend: Linux system calls.
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int linux_gettime(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
int linux_settime(const struct timespec *ts) { return clock_settime(CLOCK_REALTIME, ts); }
int linux_adjtime(struct timex *tx) { return ntp_adjtime(tx); }
int linux_open(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }
int linux_close(int fd) { return close(fd); }
int linux_pps_create(int fd, pps_handle_t *h) { return time_pps_create(fd, h); }
// On Linux the handle is the device descriptor and time_pps_destroy() would
// close it; the descriptor is closed once, by pps_close.
int linux_pps_destroy(pps_handle_t) { return 0; }
int linux_pps_getcap(pps_handle_t h, int *mode) { return time_pps_getcap(h, mode); }
int linux_pps_getparams(pps_handle_t h, pps_params_t *p) { return time_pps_getparams(h, p); }
int linux_pps_setparams(pps_handle_t h, const pps_params_t *p) { return time_pps_setparams(h, p); }
int linux_pps_fetch(pps_handle_t h, int fmt, pps_info_t *info, const struct timespec *timeout)
{
    return time_pps_fetch(h, fmt, info, timeout);
}

} // namespace

extern "C" {

const struct platform_ops platform_linux = {
    linux_gettime,   linux_settime,     linux_adjtime,       linux_open,
    linux_close,     linux_pps_create,  linux_pps_destroy,   linux_pps_getcap,
    linux_pps_getparams, linux_pps_setparams, linux_pps_fetch,
};

const struct platform_ops *platform = &platform_linux;

void platform_use(const struct platform_ops *ops) { platform = ops ? ops : &platform_linux; }

int plat_clock_gettime(struct timespec *ts) { return platform->clock_gettime_real(ts); }
int plat_clock_settime(const struct timespec *ts) { return platform->clock_settime_real(ts); }
int plat_ntp_adjtime(struct timex *tx) { return platform->ntp_adjtime(tx); }

time_t plat_time(void)
{
    struct timespec ts;
    if (plat_clock_gettime(&ts) != 0)
        return (time_t)-1;
    return ts.tv_sec;
}

} // extern "C"
