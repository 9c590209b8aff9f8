// Time on the wire of the simulated NTP hosts: the UTC a true instant reads
// (an inserted second reads as 23:59:59 again, a deleted one never), and
// 64-bit NTP timestamps of it.  True time and UTC are nanoseconds since the
// POSIX epoch.
#ifndef HORLOSIM_NTPTIME_H
#define HORLOSIM_NTPTIME_H

#include <time.h>

#include <cstdint>
#include <string>

#include "byteorder.h"
#include "leapseconds.h"
#include "nstime.h"
#include "timestamp.h"

constexpr size_t NTP_PACKET_LEN = 48;

struct utc_reading {
    int64_t ns;      // POSIX nanoseconds the instant reads
    bool inserted;   // inside an inserted second 23:59:60
};

// The UTC of true instant `true_ns` in a run that started at UTC `start`.
inline utc_reading utc_of_true(time_t start, int64_t true_ns)
{
    const int64_t sec = true_ns >= 0 ? true_ns / NS_PER_SEC : (true_ns - NS_PER_SEC + 1) / NS_PER_SEC;
    const leap_utc u = leap_utc_of(start, time_t(sec));
    return {int64_t(u.utc) * NS_PER_SEC + (true_ns - sec * NS_PER_SEC), u.inserted};
}

inline uint64_t ntp_of_ns(int64_t ns)
{
    int64_t sec = ns / NS_PER_SEC, frac = ns % NS_PER_SEC;
    if (frac < 0) {
        frac += NS_PER_SEC;
        sec -= 1;
    }
    const uint64_t f = (uint64_t(frac) << 32) / uint64_t(NS_PER_SEC);
    return uint64_t(sec + int64_t(NTP_ERA_OFFSET)) << 32 | f;
}

// An NTP timestamp of era 0 as POSIX nanoseconds.
inline int64_t ns_of_ntp(uint64_t ntp)
{
    const int64_t sec = int64_t(ntp >> 32) - int64_t(NTP_ERA_OFFSET);
    const int64_t frac = int64_t(((ntp & 0xffffffffULL) * uint64_t(NS_PER_SEC)) >> 32);
    return sec * NS_PER_SEC + frac;
}

// A field of a packet held in a string, through the one set of
// big-endian helpers.
inline unsigned char *wire(std::string &b, size_t at) { return reinterpret_cast<unsigned char *>(&b[at]); }
inline const unsigned char *wire(const std::string &b, size_t at)
{
    return reinterpret_cast<const unsigned char *>(b.data() + at);
}

#endif
