// The behaviours the fuzz targets give the tests' fake platform.  Nothing
// here reaches the kernel clock or a pulse device: the clock is simulated
// time plus an offset that steps change, the kernel discipline keeps what
// was written, and the only pulse input is a name the targets use on purpose.
#include "fake_platform.h"
#include "fuzzenv.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// 2026-01-01 00:00:00 UTC: UTC is this plus simulated time plus the steps.
constexpr time_t EPOCH = 1767225600;
constexpr long NS_PER_S = 1000000000L;
constexpr pps_handle_t PULSE_HANDLE = 1;

struct {
    struct timespec step{};      // sum of every step taken
    struct timex kernel{};       // what the discipline was told
    pps_params_t params{};
    pps_info_t pulse{};
} fake;

int gettime(struct timespec *ts)
{
    struct timespec now = evAddTime(evNowTime(), fake.step);
    now.tv_sec += EPOCH;
    *ts = now;
    return 0;
}

int settime(const struct timespec *ts)
{
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NS_PER_S) {
        errno = EINVAL;
        return -1;
    }
    struct timespec now;
    gettime(&now);
    fake.step = evAddTime(fake.step, evSubTime(*ts, now));
    return 0;
}

// Keeps the offset, frequency and status the daemon writes; every other
// mode is accepted and forgotten.
int discipline(struct timex *tx)
{
    if (tx->modes & ADJ_FREQUENCY)
        fake.kernel.freq = tx->freq;
    if (tx->modes & ADJ_OFFSET)
        fake.kernel.offset = tx->offset;
    if (tx->modes & ADJ_STATUS)
        fake.kernel.status = tx->status;
    struct timex out = fake.kernel;
    out.modes = tx->modes;
    struct timespec now;
    gettime(&now);
    out.time.tv_sec = now.tv_sec;
    out.time.tv_usec = now.tv_nsec / 1000;
    *tx = out;
    return TIME_OK;
}

int pps_open(const char *path, int)
{
    if (strcmp(path, FUZZ_PPS_PATH) != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that whoever closes it closes something.
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

void fuzz_platform_install(void)
{
    harness::FakePlatform &p = harness::fake_platform();
    p.clock_gettime_real = gettime;
    p.clock_settime_real = settime;
    p.ntp_adjtime = discipline;
    p.pps_open = pps_open;
    p.pps_close = [](int fd) { return ::close(fd); };
    p.pps_create = [](int, pps_handle_t *h) { return *h = PULSE_HANDLE, 0; };
    p.pps_destroy = [](pps_handle_t) { return 0; };
    p.pps_getcap = [](pps_handle_t, int *mode) {
        *mode = PPS_CAPTUREBOTH | PPS_ECHOASSERT | PPS_ECHOCLEAR | PPS_TSFMT_TSPEC;
        return 0;
    };
    p.pps_getparams = [](pps_handle_t, pps_params_t *params) { return *params = fake.params, 0; };
    p.pps_setparams = [](pps_handle_t, const pps_params_t *params) {
        return fake.params = *params, 0;
    };
    p.pps_fetch = [](pps_handle_t, int, pps_info_t *info, const struct timespec *) {
        return *info = fake.pulse, 0;
    };
    // The M12 target's line is a pipe of its own.
    p.serial_read = [](int fd, void *buf, size_t n) { return ::read(fd, buf, n); };
}

void fuzz_platform_set_pulse(const pps_info_t *info) { fake.pulse = *info; }
