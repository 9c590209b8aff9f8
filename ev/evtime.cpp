// Time helpers and the time base of the timers.
#include "ev_internal.h"
#include "platform.h"

#include <errno.h>
#include <string.h>

#include <cmath>
#include <limits>

namespace ev {

namespace {
// Does timespec arithmetic in one normal form, nanoseconds in [0, 1e9) with the sign carried by
// the seconds, and reads the clocks. Results are built through evConsTime, which normalises them.
// This flag, set by evSetOption, selects the clock that base_now reads on each call.
bool monotime = false;
}

timespec normalise(timespec t)
{
    long carry = t.tv_nsec / NS_PER_SEC;
    long rest = t.tv_nsec % NS_PER_SEC;
    // Division truncates toward zero, so a negative remainder borrows a second: {0, -1} becomes
    // {-1, 999999999}.
    if (rest < 0) {
        rest += NS_PER_SEC;
        --carry;
    }
    t.tv_sec += carry;
    t.tv_nsec = rest;
    return t;
}

timespec base_now()
{
    struct timespec t{};
    if (monotime)
        clock_gettime(CLOCK_MONOTONIC, &t);
    else
        plat_clock_gettime(&t);
    return t;
}

} // namespace ev

extern "C" {

struct timespec evConsTime(time_t sec, long nsec)
{
    struct timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return ev::normalise(t);
}

struct timespec evSecTime(double seconds)
{
    if (std::isnan(seconds))
        return evConsTime(0, 0);
    // The magnitude first: its whole seconds and fraction are exact in a
    // double, and only the fraction's nanoseconds are rounded.
    const double mag = std::fabs(seconds);
    struct timespec t{};
    // From 2^63 up, infinity included, the cast to time_t would overflow, so the value saturates.
    if (mag < 0x1p63) {
        const double whole = std::floor(mag);
        // Rounding can yield a full 1e9 nanoseconds; evConsTime carries it into the seconds.
        t = evConsTime(static_cast<time_t>(whole), std::lround((mag - whole) * NS_PER_SEC));
    } else {
        t.tv_sec = std::numeric_limits<time_t>::max();
        t.tv_nsec = NS_PER_SEC - 1;
    }
    // For -0.25, subtracting {0, 250000000} from zero gives {-1, 750000000}.
    return seconds < 0 ? evSubTime(evConsTime(0, 0), t) : t;
}

struct timespec evAddTime(struct timespec a, struct timespec b)
{
    // Normalising first keeps the nanosecond sum below 2e9.
    a = ev::normalise(a);
    b = ev::normalise(b);
    return evConsTime(a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec);
}

struct timespec evSubTime(struct timespec a, struct timespec b)
{
    a = ev::normalise(a);
    b = ev::normalise(b);
    return evConsTime(a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec);
}

int evCmpTime(struct timespec a, struct timespec b)
{
    // before() compares seconds first, so {0, 1500000000} must become {1, 500000000} to rank after
    // {1, 0}.
    a = ev::normalise(a);
    b = ev::normalise(b);
    if (ev::before(a, b))
        return -1;
    return ev::before(b, a) ? 1 : 0;
}

struct timespec evNowTime(void) { return ev::backend().now(); }

// Bypasses the backend and monotime, so it can differ from evNowTime.
struct timespec evUTCTime(void)
{
    struct timespec t{};
    plat_clock_gettime(&t);
    return t;
}

/* Options are process-wide; the context argument is accepted and ignored. */
int evSetOption(evContext *, const char *option, int value)
{
    if (!option) {
        errno = EINVAL;
        return -1;
    }
    if (strcmp(option, "monotime") == 0) {
        ev::monotime = value != 0;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

} // extern "C"
