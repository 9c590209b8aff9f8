// Simulated time is kept in integer nanoseconds, so that days of it do not
// drift through rounding; these convert to and from struct timespec.
#ifndef HORLO_NSTIME_H
#define HORLO_NSTIME_H

#include <time.h>

#include <cstdint>

constexpr int64_t kNsPerSec = 1000000000;

inline int64_t to_ns(const struct timespec &ts) { return int64_t(ts.tv_sec) * kNsPerSec + ts.tv_nsec; }

inline struct timespec from_ns(int64_t ns)
{
    int64_t s = ns / kNsPerSec, r = ns % kNsPerSec;
    if (r < 0) {
        r += kNsPerSec;
        s -= 1;
    }
    return {static_cast<time_t>(s), static_cast<long>(r)};
}

#endif
