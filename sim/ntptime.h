// Time on the wire of the simulated NTP hosts: the UTC a true instant reads
// (an inserted second reads as 23:59:59 again, a deleted one never), and
// 64-bit NTP timestamps of it.  True time and UTC are nanoseconds since the
// POSIX epoch.
#ifndef HORLOSIM_NTPTIME_H
#define HORLOSIM_NTPTIME_H

#include <time.h>

#include <cstdint>
#include <string>

#include "leapseconds.h"
#include "nstime.h"

// Seconds from the NTP era 0 to the POSIX epoch.
constexpr int64_t NTP_POSIX_OFFSET = 2208988800LL;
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
    return uint64_t(sec + NTP_POSIX_OFFSET) << 32 | f;
}

// An NTP timestamp of era 0 as POSIX nanoseconds.
inline int64_t ns_of_ntp(uint64_t ntp)
{
    const int64_t sec = int64_t(ntp >> 32) - NTP_POSIX_OFFSET;
    const int64_t frac = int64_t(((ntp & 0xffffffffULL) * uint64_t(NS_PER_SEC)) >> 32);
    return sec * NS_PER_SEC + frac;
}

inline void put_ntp32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = char(v >> (24 - 8 * i));
}
inline void put_ntp64(std::string &b, size_t at, uint64_t v)
{
    put_ntp32(b, at, uint32_t(v >> 32));
    put_ntp32(b, at + 4, uint32_t(v));
}
inline uint32_t get_ntp32(const std::string &b, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
}
inline uint64_t get_ntp64(const std::string &b, size_t at)
{
    return uint64_t(get_ntp32(b, at)) << 32 | get_ntp32(b, at + 4);
}

#endif
