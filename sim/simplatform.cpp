// The simulated platform table.
#include "simplatform.h"

#include "simclock.h"
#include "simpps.h"

namespace {

// The receiver model sits on a pseudo-terminal of the machine.
int machine_serial_open(const char *path, const struct serial_settings *s, const char **failed)
{
    return platform_linux.serial_open(path, s, failed);
}
ssize_t machine_serial_read(int fd, void *buf, size_t n) { return platform_linux.serial_read(fd, buf, n); }
ssize_t machine_serial_write(int fd, const void *buf, size_t n) { return platform_linux.serial_write(fd, buf, n); }
int machine_serial_close(int fd) { return platform_linux.serial_close(fd); }

} // namespace

const struct platform_ops sim_platform = {
    simclock_gettime,
    simclock_settime,
    simclock_adjtime,
    simpps_open,
    simpps_close,
    simpps_create,
    simpps_destroy,
    simpps_getcap,
    simpps_getparams,
    simpps_setparams,
    simpps_fetch,
    machine_serial_open,
    machine_serial_read,
    machine_serial_write,
    machine_serial_close,
};
