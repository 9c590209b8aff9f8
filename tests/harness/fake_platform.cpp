/*
 * Routes platform calls to functions that a test installs at run time. Each fake_ function passes
 * its arguments to call(), which runs the matching member of the shared behaviours object or fails
 * the test. Tests fill that object through fake_platform(), which also selects the table, and the
 * use_ helpers install ready-made groups of members on top of what is already there.
 */
#include "fake_platform.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <utility>

namespace harness {
namespace {

// One object for the whole process. A reset assigns to it instead of replacing it, so references
// from fake_platform() stay valid.
FakePlatform behaviours;

// The behaviour of the entry, or a failure of the running test and EPERM.
template <typename Fn, typename... Args>
int call(const char *entry, const Fn &fn, Args... args)
{
    // An empty std::function tests false; calling it would throw std::bad_function_call into the
    // code under test.
    if (fn)
        return fn(args...);
    // ADD_FAILURE does not end the test, so the caller goes on and sees an ordinary refused call.
    ADD_FAILURE() << "platform entry " << entry
                  << " called, but the test installed no behaviour for it";
    errno = EPERM;
    return -1;
}

int fake_clock_gettime_real(struct timespec *ts)
{
    return call("clock_gettime_real", behaviours.clock_gettime_real, ts);
}
int fake_clock_settime_real(const struct timespec *ts)
{
    return call("clock_settime_real", behaviours.clock_settime_real, ts);
}
int fake_ntp_adjtime(struct timex *tx) { return call("ntp_adjtime", behaviours.ntp_adjtime, tx); }
int fake_pps_open(const char *path, int flags)
{
    return call("pps_open", behaviours.pps_open, path, flags);
}
int fake_pps_close(int fd) { return call("pps_close", behaviours.pps_close, fd); }
int fake_pps_create(int fd, pps_handle_t *h)
{
    return call("pps_create", behaviours.pps_create, fd, h);
}
int fake_pps_destroy(pps_handle_t h) { return call("pps_destroy", behaviours.pps_destroy, h); }
int fake_pps_getcap(pps_handle_t h, int *mode)
{
    return call("pps_getcap", behaviours.pps_getcap, h, mode);
}
int fake_pps_getparams(pps_handle_t h, pps_params_t *p)
{
    return call("pps_getparams", behaviours.pps_getparams, h, p);
}
int fake_pps_setparams(pps_handle_t h, const pps_params_t *p)
{
    return call("pps_setparams", behaviours.pps_setparams, h, p);
}
int fake_pps_fetch(pps_handle_t h, int fmt, pps_info_t *info, const struct timespec *timeout)
{
    return call("pps_fetch", behaviours.pps_fetch, h, fmt, info, timeout);
}

int fake_serial_open(const char *path, const struct serial_settings *s, const char **failed)
{
    return call("serial_open", behaviours.serial_open, path, s, failed);
}
ssize_t fake_serial_read(int fd, void *buf, size_t n)
{
    return call("serial_read", behaviours.serial_read, fd, buf, n);
}
ssize_t fake_serial_write(int fd, const void *buf, size_t n)
{
    return call("serial_write", behaviours.serial_write, fd, buf, n);
}
int fake_serial_close(int fd) { return call("serial_close", behaviours.serial_close, fd); }

// Initialised by position: the order must follow the members of struct platform_ops, and two
// entries with the same signature could be swapped without a compile error.
const struct platform_ops fake_table = {
    fake_clock_gettime_real, fake_clock_settime_real, fake_ntp_adjtime,  fake_pps_open,
    fake_pps_close,          fake_pps_create,         fake_pps_destroy,  fake_pps_getcap,
    fake_pps_getparams,      fake_pps_setparams,      fake_pps_fetch,    fake_serial_open,
    fake_serial_read,        fake_serial_write,       fake_serial_close,
};

} // namespace

FakePlatform &fake_platform()
{
    platform_use(&fake_table);
    return behaviours;
}

int machine_clock(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }

void use_fake_clock(std::function<int(struct timespec *)> now)
{
    FakePlatform &p = fake_platform();
    p.clock_gettime_real = std::move(now);
    p.clock_settime_real = [](const struct timespec *) { return -1; };
    // 0 is TIME_OK; the timex stays as the caller filled it.
    p.ntp_adjtime = [](struct timex *) { return 0; };
}

// Replaces only the four serial members, so clock and PPS behaviours installed before remain in
// force.
void use_machine_serial()
{
    FakePlatform &p = fake_platform();
    p.serial_open = platform_linux.serial_open;
    p.serial_read = platform_linux.serial_read;
    p.serial_write = platform_linux.serial_write;
    p.serial_close = platform_linux.serial_close;
}

void fake_platform_reset()
{
    behaviours = FakePlatform{};
    platform_use(&fake_table);
}

} // namespace harness
