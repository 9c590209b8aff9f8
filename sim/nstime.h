// Simulated time is kept in integer nanoseconds, so that days of it do not
// drift through rounding; these convert to and from struct timespec.
#ifndef HORLO_NSTIME_H
#define HORLO_NSTIME_H

#include <time.h>

#include <cstdint>

#include "eventlib.h"


inline int64_t to_ns(const struct timespec &ts) { return int64_t(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec; }

inline struct timespec from_ns(int64_t ns)
{
    int64_t s = ns / NS_PER_SEC, r = ns % NS_PER_SEC;
    if (r < 0) {
        r += NS_PER_SEC;
        s -= 1;
    }
    return {static_cast<time_t>(s), static_cast<long>(r)};
}

#endif
