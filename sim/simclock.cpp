// The simulated system clock.  True time is kept in integer nanoseconds so
// that a day of simulated time does not drift through rounding; the offset of
// the system clock from true time is a double in seconds, integrated lazily
// whenever the clock is read or changed.  Between those events the frequency
// is constant, except for the wander, which takes one random-walk step at
// every whole second of elapsed true time.
#include "simclock.h"

#include "platform.h"

#include "leapseconds.h"
#include "nstime.h"
#include "simrng.h"

#include <errno.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr double MAX_KERNEL_FREQ = 500e-6;  // what the kernel accepts

struct Model {
    simclock_config cfg{};
    int64_t start_ns = 0;          // true UTC at elapsed 0
    struct timespec (*timebase)(void) = nullptr;
    int64_t manual_ns = 0;         // the manual time base
    int64_t origin_ns = 0;         // time-base reading at elapsed 0
    int64_t t_ns = 0;              // elapsed true time integrated up to
    double offset = 0;             // system minus true at t_ns, s
    double wander_freq = 0;        // current random-walk part of the frequency
    double kernel_freq = 0;        // written by ntp_adjtime, s/s
    int status = 0;
    int kstate = TIME_OK;          // the kernel's leap state machine
    int leap_seconds = 0;          // inserted (+) and deleted (-) so far
    int steps = 0;
    SimRng rng;
};

Model m;


int64_t timebase_ns()
{
    return m.timebase ? to_ns(m.timebase()) : m.manual_ns;
}

// Elapsed true time since the start of the run.
int64_t elapsed_ns() { return timebase_ns() - m.origin_ns; }

double rate() { return m.cfg.freq + m.wander_freq + m.kernel_freq; }

// Brings the offset up to elapsed time `to`.  Time never runs backwards
// here: a time base that goes back leaves the model where it was.
void integrate(int64_t to)
{
    if (to <= m.t_ns)
        return;
    if (m.cfg.wander == 0) {
        m.offset += rate() * double(to - m.t_ns) * 1e-9;
        m.t_ns = to;
        return;
    }
    while (m.t_ns < to) {
        int64_t boundary = (m.t_ns / NS_PER_SEC + 1) * NS_PER_SEC;
        int64_t end = boundary < to ? boundary : to;
        m.offset += rate() * double(end - m.t_ns) * 1e-9;
        m.t_ns = end;
        if (end == boundary)
            m.wander_freq += m.cfg.wander * m.rng.gauss();
    }
}

int64_t system_ns(int64_t true_ns, double offset)
{
    return true_ns + std::llround(offset * 1e9);
}

// The kernel's leap second, as Linux does it once a second: armed by
// STA_INS (STA_DEL), it repeats (skips) the second that ends a UTC day of
// the system clock, then waits until the status bit is cleared.
void leap_second(int64_t from_sys, int64_t to_sys)
{
    constexpr int64_t DAY_NS = 86400 * NS_PER_SEC;
    auto crossed = [&](int64_t at) { return from_sys < at && to_sys >= at; };
    const int64_t midnight = (from_sys / DAY_NS + 1) * DAY_NS;
    switch (m.kstate) {
    case TIME_OK:
        if (m.status & STA_INS)
            m.kstate = TIME_INS;
        else if (m.status & STA_DEL)
            m.kstate = TIME_DEL;
        break;
    case TIME_INS:
        if (!(m.status & STA_INS)) {
            m.kstate = TIME_OK;
        } else if (crossed(midnight)) {
            m.offset -= 1;
            m.leap_seconds++;
            m.kstate = TIME_OOP;
        }
        break;
    case TIME_DEL:
        if (!(m.status & STA_DEL)) {
            m.kstate = TIME_OK;
        } else if (crossed(midnight - NS_PER_SEC)) {
            m.offset += 1;
            m.leap_seconds--;
            m.kstate = TIME_WAIT;
        }
        break;
    case TIME_OOP:
        m.kstate = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(m.status & (STA_INS | STA_DEL)))
            m.kstate = TIME_OK;
        break;
    }
}

void integrate_now()
{
    const int64_t from_t = m.t_ns;
    const double from_off = m.offset;
    integrate(elapsed_ns());
    if (m.t_ns != from_t)
        leap_second(system_ns(m.start_ns + from_t, from_off), system_ns(m.start_ns + m.t_ns, m.offset));
}

int64_t true_ns_now()
{
    integrate_now();
    return m.start_ns + m.t_ns;
}

} // namespace

extern "C" {

void simclock_init(const struct simclock_config *cfg)
{
    struct timespec (*tb)(void) = m.timebase;
    m = Model{};
    m.timebase = tb;
    if (cfg)
        m.cfg = *cfg;
    m.start_ns = to_ns(m.cfg.start);
    m.offset = m.cfg.offset;
    m.origin_ns = timebase_ns();
    m.rng.reseed(m.cfg.seed, 0x2545F4914F6CDD1DULL);
}

void simclock_set_timebase(struct timespec (*elapsed)(void))
{
    integrate_now();
    m.timebase = elapsed;
    // Keep true time continuous across the change of time base.
    m.origin_ns = timebase_ns() - m.t_ns;
}

void simclock_advance(double seconds)
{
    if (!(seconds > 0))
        return;
    m.manual_ns += std::llround(seconds * 1e9);
}

struct timespec simclock_true(void) { return from_ns(true_ns_now()); }

struct timespec simclock_start(void) { return from_ns(m.start_ns); }

double simclock_offset(void)
{
    integrate_now();
    return m.offset;
}

struct timespec simclock_system_at(struct timespec true_time)
{
    int64_t now = true_ns_now();
    int64_t at = to_ns(true_time);
    // Linear extrapolation with the present rate: close enough for instants
    // a fraction of a second away, and it leaves the model untouched.
    double off = m.offset + rate() * double(at - now) * 1e-9;
    return from_ns(system_ns(at, off));
}

double simclock_utc_offset(void)
{
    int64_t now = true_ns_now();
    // UTC's leaps are counted where the system clock stands, the leaps the
    // kernel applied undone: there the kernel's leap and UTC's coincide, so
    // a clock a hair off does not read a second off at the very instant.
    int64_t undone = system_ns(now, m.offset + m.leap_seconds);
    return m.offset + leap_utc_behind(from_ns(m.start_ns).tv_sec, from_ns(undone).tv_sec);
}

double simclock_kernel_freq(void) { return m.kernel_freq; }

void simclock_jump(double seconds)
{
    integrate_now();
    m.offset += seconds;
}

int simclock_steps(void) { return m.steps; }

int simclock_leap_seconds(void) { return m.leap_seconds; }

int simclock_gettime(struct timespec *ts)
{
    if (!ts) {
        errno = EFAULT;
        return -1;
    }
    int64_t now = true_ns_now();
    *ts = from_ns(system_ns(now, m.offset));
    return 0;
}

int simclock_settime(const struct timespec *ts)
{
    if (!ts || ts->tv_nsec < 0 || ts->tv_nsec >= NS_PER_SEC) {
        errno = EINVAL;
        return -1;
    }
    int64_t now = true_ns_now();
    m.offset = double(to_ns(*ts) - now) * 1e-9;
    m.steps++;
    return 0;
}

int simclock_adjtime(struct timex *tx)
{
    if (!tx) {
        errno = EFAULT;
        return -1;
    }
    integrate_now();  // the old frequency holds up to this instant
    if (tx->modes & MOD_FREQUENCY) {
        double f = double(tx->freq) / SCALED_PPM;
        if (f > MAX_KERNEL_FREQ)
            f = MAX_KERNEL_FREQ;
        if (f < -MAX_KERNEL_FREQ)
            f = -MAX_KERNEL_FREQ;
        m.kernel_freq = f;
    }
    if (tx->modes & MOD_STATUS) {
        m.status = tx->status;
        leap_second(0, 0);  // the state follows the new bits at once
    }
    // No kernel phase loop is modelled: a pending phase correction is always 0.
    tx->offset = 0;
    tx->freq = std::lround(m.kernel_freq * SCALED_PPM);
    tx->status = m.status;
    tx->maxerror = 0;
    tx->esterror = 0;
    tx->constant = 0;
    tx->precision = 1;
    tx->tolerance = std::lround(MAX_KERNEL_FREQ * SCALED_PPM);
    return m.kstate;
}

} // extern "C"
