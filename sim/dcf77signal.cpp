// The simulated DCF77 signal.  Every true second carries a pulse at the
// second plus the receiver's delay, 100 ms long for a zero bit and 200 ms
// for a one bit, except second 59 (the minute mark).  During a minute the
// bits announce the next minute in German civil time.  Faults of a real
// reception are drawn per second from the seeded generator: the other
// width, a missing pulse, a short spike, jittered edges.
#include "dcf77signal.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <list>

#include "leapseconds.h"
#include "nstime.h"
#include "simclock.h"
#include "simpps.h"
#include "simrng.h"

namespace {

constexpr int SECONDS = 60;
constexpr time_t HOUR = 3600;
constexpr double ZERO_WIDTH = 0.1, ONE_WIDTH = 0.2;
// A spike starts this long after the leading edge at the earliest, and
// within SPIKE_SPAN after that; it is SPIKE_MIN to SPIKE_MIN + SPIKE_SPREAD long.
constexpr double SPIKE_START = 0.3, SPIKE_SPAN = 0.55, SPIKE_MIN = 0.01, SPIKE_SPREAD = 0.03;
// Seconds of silence after which a dead output counts as ended.
constexpr int MAX_SILENT = 1000000;

// The last Sunday of a month, 01:00 UTC: where the EU changes its clocks.
time_t change_instant(int year, int mon)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = 31;
    tm.tm_hour = 1;
    time_t last = timegm(&tm);
    struct tm day;
    gmtime_r(&last, &day);
    return last - static_cast<time_t>(day.tm_wday) * 24 * HOUR;
}

int year_of(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// A change between summer and standard time in (m - 1 h, m].
bool change_within_hour_before(time_t m)
{
    int y = year_of(m);
    for (time_t c : {change_instant(y, 3), change_instant(y, 10)})
        if (m > c - HOUR && m <= c)
            return true;
    return false;
}

int put_bits(std::array<int, SECONDS> &b, int pos, int n, int v)
{
    int ones = 0;
    for (int i = 0; i < n; i++) {
        int one = (v >> i) & 1;
        b[pos + i] = one ? 1 : -1;
        ones += one;
    }
    return ones;
}

void put_parity(std::array<int, SECONDS> &b, int pos, int ones) { b[pos] = (ones & 1) ? 1 : -1; }

struct pending_pulse {
    int64_t start, end;  // true time, ns
};

class Transmitter {
public:
    Transmitter(const dcf77_signal &sig, unsigned long seed) : sig_(sig), rng_(seed, 0xDCF77DCF77ULL) {}

    int next(struct timespec *a, struct timespec *c)
    {
        if (!started_) {
            start_ = simclock_true().tv_sec;
            second_ = start_ + 1;
            started_ = true;
        }
        for (int i = 0; queue_.empty() && i < MAX_SILENT; i++)
            emit(second_++);
        if (queue_.empty())
            return -1;
        pending_pulse p = queue_.front();
        queue_.pop_front();
        *a = from_ns(p.start);
        *c = from_ns(p.end);
        return 0;
    }

    static int next_cb(void *priv, struct timespec *a, struct timespec *c)
    {
        return static_cast<Transmitter *>(priv)->next(a, c);
    }

private:
    int64_t edge(double at) { return std::llround(at * NS_PER_SEC); }

    void push(int64_t start, int64_t end)
    {
        start = std::max(start, last_end_);  // pulses never overlap
        end = std::max(end, start + 1);
        queue_.push_back({start, end});
        last_end_ = end;
    }

    // The pulses of true second s.  Every draw is made for every second,
    // so that one fault's probability does not move the others.
    void emit(time_t s)
    {
        bool dropped = rng_.uniform() <= sig_.drop;
        bool flipped = rng_.uniform() <= sig_.ber;
        bool spike = rng_.uniform() <= sig_.extra;
        double spike_at = rng_.uniform(), spike_len = rng_.uniform();
        double j1 = sig_.jitter * rng_.gauss(), j2 = sig_.jitter * rng_.gauss();

        // The second as UTC: a leap second is a 61st second of its minute,
        // without a pulse like the minute mark.
        leap_utc u = leap_utc_of(start_, s);
        int p = static_cast<int>(u.utc % SECONDS);
        if (minute_ != u.utc - p) {
            minute_ = u.utc - p;
            bits_ = dcf77_timegram(u.utc);
        }
        int bit = u.inserted ? 0 : bits_[p];
        if (bit != 0 && !dropped) {
            bool one = (bit > 0) != flipped;
            int64_t t0 = static_cast<int64_t>(s) * NS_PER_SEC + edge(sig_.delay);
            push(t0 + edge(j1), t0 + edge((one ? ONE_WIDTH : ZERO_WIDTH) + j2));
        }
        if (spike) {
            int64_t t0 = static_cast<int64_t>(s) * NS_PER_SEC + edge(sig_.delay + SPIKE_START + SPIKE_SPAN * spike_at);
            push(t0, t0 + edge(SPIKE_MIN + SPIKE_SPREAD * spike_len));
        }
    }

    dcf77_signal sig_;
    SimRng rng_;
    bool started_ = false;
    time_t start_ = 0;   // true second of the first consultation
    time_t second_ = 0;
    time_t minute_ = -1;
    std::array<int, SECONDS> bits_{};
    int64_t last_end_ = 0;
    std::deque<pending_pulse> queue_;
};

// The devices keep a pointer to their transmitter for as long as they live.
std::list<Transmitter> transmitters;

} // namespace

bool dcf77_summer_time(time_t t)
{
    int y = year_of(t);
    return t >= change_instant(y, 3) && t < change_instant(y, 10);
}

std::array<int, 60> dcf77_timegram(time_t t)
{
    time_t m = t - ((t % SECONDS) + SECONDS) % SECONDS + SECONDS;  // the minute announced
    bool summer = dcf77_summer_time(m);
    time_t local = m + (summer ? 2 : 1) * HOUR;
    struct tm tm;
    gmtime_r(&local, &tm);

    std::array<int, SECONDS> b{};
    // Positions 0-14 carry third-party data: a fixed pattern per minute.
    uint64_t h = static_cast<uint64_t>(m) * 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 15; i++)
        b[i] = ((h >> (17 + i)) & 1) ? 1 : -1;
    b[15] = -1;
    b[16] = change_within_hour_before(m) ? 1 : -1;
    b[17] = summer ? 1 : -1;
    b[18] = summer ? -1 : 1;
    // A leap second at the end of a minute: announced during the hour
    // before, and the minute's second 59 is a zero bit; the inserted
    // second 60 that follows has no pulse.  Bit 19 does not say which sign.
    time_t sent = m - SECONDS;
    time_t leap = leap_next(sent);
    b[19] = leap != -1 && sent >= leap - HOUR ? 1 : -1;
    bool inserted = leap == m && leap_sign(leap) > 0;
    bool deleted = leap == m && leap_sign(leap) < 0;
    b[20] = 1;
    put_parity(b, 28, put_bits(b, 21, 4, tm.tm_min % 10) + put_bits(b, 25, 3, tm.tm_min / 10));
    put_parity(b, 35, put_bits(b, 29, 4, tm.tm_hour % 10) + put_bits(b, 33, 2, tm.tm_hour / 10));
    int month = tm.tm_mon + 1, year = tm.tm_year % 100;
    int ones = put_bits(b, 36, 4, tm.tm_mday % 10) + put_bits(b, 40, 2, tm.tm_mday / 10) +
               put_bits(b, 42, 3, tm.tm_wday == 0 ? 7 : tm.tm_wday) + put_bits(b, 45, 4, month % 10) +
               put_bits(b, 49, 1, month / 10) + put_bits(b, 50, 4, year % 10) +
               put_bits(b, 54, 4, year / 10);
    put_parity(b, 58, ones);
    // A minute of 59 seconds, the last one deleted: second 58 goes without
    // its pulse, the minute mark, and the next minute follows at once.
    if (deleted)
        b[58] = 0;
    b[59] = inserted ? -1 : 0;
    return b;
}

int simpps_add_dcf77(const char *path, const dcf77_signal &sig, unsigned long seed)
{
    bool fine = sig.ber >= 0 && sig.ber <= 1 && sig.drop >= 0 && sig.drop <= 1 && sig.extra >= 0 &&
                sig.extra <= 1 && sig.jitter >= 0 && sig.delay >= 0 && sig.delay < 1;
    if (!fine) {
        errno = EINVAL;
        return -1;
    }
    transmitters.emplace_back(sig, seed);
    int rc = simpps_add_generator(path, Transmitter::next_cb, &transmitters.back(),
                                  PPS_CAPTUREASSERT | PPS_CAPTURECLEAR);
    if (rc != 0)
        transmitters.pop_back();
    return rc;
}
