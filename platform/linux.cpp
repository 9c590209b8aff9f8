// The real backend: Linux system calls.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Fills a platform_ops table with Linux system calls and holds the `platform` pointer through
// which the plat_ wrappers reach the table in use. That pointer starts at this table, and
// platform_use swaps it for another. Most entries pass straight through to one call. Opening a
// serial port takes more steps: the line is made raw, then speed, framing and read timeout are
// set, and a failure closes the descriptor and names the step.
int linux_gettime(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
int linux_settime(const struct timespec *ts) { return clock_settime(CLOCK_REALTIME, ts); }
int linux_adjtime(struct timex *tx) { return ntp_adjtime(tx); }
// O_CLOEXEC is added to whatever flags the caller gives, so the descriptor does not leak into a
// program started by exec.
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

struct speed {
    unsigned baud;
    speed_t code;
};
// Holds the same nine rates as serial_rate_known; a rate added to only one of the two would be
// known there but refused here, or the reverse.
constexpr speed SPEEDS[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};
constexpr unsigned MAX_VTIME = 255;

// The control flags of the framing, or false when it is none a UART has.
bool framing_flags(const struct serial_settings *s, tcflag_t *flags)
{
    static constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    // This check must come before the table lookup, because it keeps data_bits - 5 within 0 to 3.
    // Seven data bits, odd parity and two stop bits give CS7 | CSTOPB | PARENB | PARODD.
    if (!serial_framing_valid(s))
        return false;
    *flags = SIZES[s->data_bits - 5] | (s->stop_bits == 2 ? CSTOPB : 0) |
             (s->parity == 'N' ? 0 : PARENB) | (s->parity == 'O' ? PARODD : 0);
    return true;
}

bool set_speed(struct termios *tio, unsigned baud)
{
    for (const speed &sp : SPEEDS)
        if (sp.baud == baud)
            return cfsetspeed(tio, sp.code) == 0;
    // An unlisted rate reaches no system call that would set errno, so it is set here for
    // fail_serial to preserve.
    errno = EINVAL;
    return false;
}

int fail_serial(int fd, const char *step, const char **failed)
{
    // close may overwrite errno, so the cause of the failed step is saved first and put back last.
    int e = errno;
    close(fd);
    *failed = step;
    errno = e;
    return -1;
}

int linux_serial_open(const char *path, const struct serial_settings *s, const char **failed)
{
    *failed = "open";
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        return fail_serial(fd, "tcgetattr", failed);
    cfmakeraw(&tio);
    if (!set_speed(&tio, s->baud))
        return fail_serial(fd, "cfsetspeed", failed);
    tcflag_t framing = 0;
    if (!framing_flags(s, &framing)) {
        errno = EINVAL;
        return fail_serial(fd, "tcsetattr", failed);
    }
    // The old framing bits go first, since the new ones are only ORed in: a CS8 left by cfmakeraw
    // would swallow a requested CS7.
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | framing;
    if (s->parity != 'N')
        tio.c_iflag |= INPCK;
    tio.c_cc[VMIN] = 0;
    // cc_t is one byte, so an unclamped 300 would wrap to 44; it becomes 255 instead, 25.5
    // seconds.
    tio.c_cc[VTIME] = static_cast<cc_t>(s->read_timeout_ds > MAX_VTIME ? MAX_VTIME : s->read_timeout_ds);
    if (tcsetattr(fd, TCSANOW, &tio) < 0)
        return fail_serial(fd, "tcsetattr", failed);
    return fd;
}

ssize_t linux_serial_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }
ssize_t linux_serial_write(int fd, const void *buf, size_t n) { return write(fd, buf, n); }

} // namespace

extern "C" {

// The entries are positional and must follow the member order of platform_ops; linux_close stands
// in both the pps_close and the serial_close slot.
const struct platform_ops platform_linux = {
    linux_gettime,   linux_settime,     linux_adjtime,       linux_open,
    linux_close,     linux_pps_create,  linux_pps_destroy,   linux_pps_getcap,
    linux_pps_getparams, linux_pps_setparams, linux_pps_fetch,
    linux_serial_open, linux_serial_read, linux_serial_write, linux_close,
};

const struct platform_ops *platform = &platform_linux;

// Null restores the Linux table. Only the pointer is kept, so an installed table must outlive its
// use.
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
