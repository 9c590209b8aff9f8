// Timestamps: a value in one of several representations, tagged, and turned
// lazily (and at most once, in place) into binary fixed point.
#include "internal.h"
#include "platform.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// floor(2^64 / 10^9) and floor(2^64 / 10^6): one unit in 2^-64 s.
constexpr uint64_t NSEC_TO_FRAC = 18446744073ULL;
constexpr uint64_t USEC_TO_FRAC = 18446744073709ULL;
constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr size_t FORMAT_BUFSIZE = 50;
// "%10d.%09ld" of the widest 32-bit value plus the NUL.
constexpr size_t FORMAT_MAXLEN = 22;

bool is_zero(const struct ts *t)
{
    switch (t->fmt) {
    case TS_BINTIME: return t->ts.bt.sec == 0 && t->ts.bt.frac == 0;
    case TS_TIMEVAL: return t->ts.tv.sec == 0 && t->ts.tv.usec == 0;
    case TS_TIMESPEC: return t->ts.ts.sec == 0 && t->ts.ts.nsec == 0;
    case TS_NTPTIME: return t->ts.ntp == 0;
    default: return false;
    }
}

void set_bintime(struct ts *t, int32_t sec, uint64_t frac)
{
    t->fmt = TS_BINTIME;
    t->ts.bt.sec = sec;
    t->ts.bt.frac = frac;
}

void set_invalid(struct ts *t)
{
    t->fmt = TS_INVALID;
    memset(t->ts.raw, 0, sizeof t->ts.raw);
}

void normalize_if_needed(struct ts *t)
{
    if (t->fmt != TS_BINTIME)
        TsNormalize(t);
}

// Only the upper 32 bits of the fraction take part: truncating, shift only.
int64_t frac_to_nsec(uint64_t frac) { return (int64_t)((uint64_t(NS_PER_SEC) * (frac >> 32)) >> 32); }
int64_t frac_to_usec(uint64_t frac) { return (int64_t)((1000000ULL * (frac >> 32)) >> 32); }

uint32_t unix_to_ntp_sec(int32_t sec) { return (uint32_t)sec + NTP_ERA_OFFSET; }

} // namespace

extern "C" {

void TsNormalize(struct ts *t)
{
    if (is_zero(t))
        t->fmt = TS_INVALID;

    switch (t->fmt) {
    case TS_INVALID:
        set_invalid(t);
        break;
    case TS_TIMEVAL:
        set_bintime(t, t->ts.tv.sec, (uint64_t)(int64_t)t->ts.tv.usec * USEC_TO_FRAC);
        break;
    case TS_TIMESPEC:
        set_bintime(t, t->ts.ts.sec, (uint64_t)(int64_t)t->ts.ts.nsec * NSEC_TO_FRAC);
        break;
    case TS_NTPTIME: {
        uint64_t ntp = t->ts.ntp;
        uint32_t sec = (uint32_t)(ntp >> 32) - NTP_ERA_OFFSET;
        set_bintime(t, (int32_t)sec, (ntp & 0xffffffffULL) << 32);
        break;
    }
    case TS_BINTIME:
        break;
    default:
        fprintf(stderr, "timestamp format %d", (int)t->fmt);
        set_invalid(t);
        break;
    }
}

void TsTimeval(struct ts *t, struct timeval *tv)
{
    normalize_if_needed(t);
    tv->tv_sec = t->ts.bt.sec;
    tv->tv_usec = frac_to_usec(t->ts.bt.frac);
}

void TsTimespec(struct ts *t, struct timespec *tsp)
{
    normalize_if_needed(t);
    tsp->tv_sec = t->ts.bt.sec;
    tsp->tv_nsec = frac_to_nsec(t->ts.bt.frac);
}

void TsNTPtime(struct ts *t, uint64_t *ntp)
{
    // Only a value that was invalid to begin with has no NTP time; a zero
    // value of another kind is zeroed by normalisation and maps to the epoch.
    if (t->fmt == TS_INVALID) {
        *ntp = 0;
        return;
    }
    normalize_if_needed(t);
    *ntp = ((uint64_t)unix_to_ntp_sec(t->ts.bt.sec) << 32) | (t->ts.bt.frac >> 32);
}

char *TsFormat(struct ts *t, char *buf)
{
    if (!buf) {
        buf = (char *)malloc(FORMAT_BUFSIZE);
        if (!buf)
            return nullptr;
    }
    normalize_if_needed(t);
    if (t->fmt == TS_INVALID)
        snprintf(buf, FORMAT_MAXLEN, "%20s", "*invalid_timestamp*");
    else
        snprintf(buf, FORMAT_MAXLEN, "%10d.%09ld", (int)t->ts.bt.sec,
                 (long)frac_to_nsec(t->ts.bt.frac));
    return buf;
}

double TsDiff(struct ts *t1, struct ts *t2)
{
    normalize_if_needed(t1);
    normalize_if_needed(t2);
    if (t1->fmt == TS_INVALID || t2->fmt == TS_INVALID)
        return nan("");
    int32_t dsec = (int32_t)((uint32_t)t1->ts.bt.sec - (uint32_t)t2->ts.bt.sec);
    return (double)dsec +
           ((double)t1->ts.bt.frac / TWO_POW_64 - (double)t2->ts.bt.frac / TWO_POW_64);
}

uint64_t TsNTPNow(void)
{
    struct timespec now;
    if (plat_clock_gettime(&now) != 0)
        return 0; // no time at all rather than a made-up one
    uint64_t frac = ((uint64_t)now.tv_nsec << 32) / uint64_t(NS_PER_SEC);
    return ((uint64_t)((uint32_t)now.tv_sec + NTP_ERA_OFFSET) << 32) | frac;
}

} // extern "C"
