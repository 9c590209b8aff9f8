// The pulse layer: a periodic timer per instance samples the PPS input
// shortly after each pulse must have ended, measures the pulse width and
// the interval since the last good pulse, classifies the pulse as a zero or
// a one bit, reports its phase to the source and hands the bit to the
// timegram decoder.
//
// A zero bit (about 100 ms) has ended by the first sampling instant
// (`ts_zero` after the leading edge), a one bit (about 200 ms) by the second
// (`ts_one`).  The instants count from the leading edge of the last accepted
// pulse plus whole seconds; while no bit has been seen the timer hunts
// every 90 ms.
#include "dcf77.h"

#include <err.h>
#include <math.h>

#include <cmath>

namespace dcf77mod {

namespace {

constexpr long HUNT_NS = 90000000;
constexpr int WIDTH_LAST_BIN = DWHIST_BINS - 1;
constexpr int INTERVAL_LAST_BIN = DTHIST_BINS - 1;
// An interval longer than this, or negative, means the signal was lost.
constexpr double MAX_INTERVAL = 59.0;
constexpr size_t TS_TEXT = 30;

int slot_of_second(long s) { return static_cast<int>(((s % DCF77_SLOTS) + DCF77_SLOTS) % DCF77_SLOTS); }

// The next expiry, as an offset from this one, by the sampling schedule.
struct timespec schedule(struct dcf77 *ip)
{
    if (ip->lasti == -1)
        return evConsTime(0, HUNT_NS);
    if (ip->timer_state == SHORT) {
        ip->timer_state = LONG;
        return evSubTime(ip->sample_one, ip->sample_zero);
    }
    ip->timer_state = SHORT;
    return evSubTime(evAddTime(evConsTime(1, 0), ip->sample_zero), ip->sample_one);
}

// Next expiry 1 s + ts_zero after the accepted pulse's leading edge, which
// the kernel stamped by the system clock; the timers run on another clock.
struct timespec resynchronise(struct dcf77 *ip, struct timespec due)
{
    struct timespec sys_now = evUTCTime();
    struct timespec edge;
    TsTimespec(&ip->ts[0], &edge);
    struct timespec pulse = evSubTime(evNowTime(), evSubTime(sys_now, edge));
    ip->timer_state = SHORT;
    return evSubTime(evAddTime(evAddTime(pulse, ip->sample_zero), evConsTime(1, 0)), due);
}

// The edge's position relative to the nearest whole second, [-0.5, 0.5).
double phase_of(const struct ts *t)
{
    uint64_t frac = t->ts.bt.frac;
    return ldexp(static_cast<double>(static_cast<int64_t>(frac)), -64);
}

// The system-clock second the edge belongs to: the nearest whole second.
time_t second_of(const struct ts *t)
{
    uint64_t frac = t->ts.bt.frac;
    return static_cast<time_t>(t->ts.bt.sec) + (static_cast<int64_t>(frac) < 0 ? 1 : 0);
}

void report_phase(struct dcf77 *ip)
{
    double value = phase_of(&ip->ts[0]) - ip->delay;
    enum src_state_e st = SRC_FRACTION;
    if (ip->state == DCF_LOCK) {
        value -= static_cast<double>(ip->delta);
        st = SRC_UTC;
    }
    if (ip->sid)
        SourceDelta(ip->sid, &ip->ts[0], value, st);
}

// Hands the bit of second `second` to the decoder, after a 0 for every
// second without one.  Each slot goes with its own second: a filled-in
// second lies as many seconds before the pulse as slots are still to come.
void feed_decoder(evContext ctx, struct dcf77 *ip, time_t second, int cls)
{
    int sec = slot_of_second(static_cast<long>(second));
    if (ip->lasti != -1) {
        while ((ip->lasti + 1) % DCF77_SLOTS != sec) {
            int fill = (ip->lasti + 1) % DCF77_SLOTS;
            ip->slot_t = second - slot_of_second(sec - fill);
            dcf77_addpulse(ctx, ip, fill, 0);
            ip->missing++;
            if (ip->lasti == -1)
                break;  // the decoder restarted
        }
    }
    ip->slot_t = second;
    dcf77_addpulse(ctx, ip, sec, cls);
}

// A pulse `i` whole seconds after the last good one, on the grid of whole
// seconds, belongs to the slot `i` on.  Where their nearest seconds are not
// `i` apart, their phase lies on either side of the half second (a clock
// slewed across it, or jitter there): the slots move with the pulses, so
// that they stay one a second.
void follow_phase(struct dcf77 *ip, struct ts *last, int i)
{
    TsNormalize(last);
    time_t wrap = second_of(&ip->ts[0]) - second_of(last) - i;
    if (wrap == 1 || wrap == -1)
        dcf77_move_slots(ip, wrap);
}

void log_reject(struct dcf77 *ip, int cls, int i, double w, double dt)
{
    char last[TS_TEXT], now[TS_TEXT], end[TS_TEXT];
    TsFormat(&ip->ts[2], last);
    TsFormat(&ip->ts[0], now);
    TsFormat(&ip->ts[1], end);
    Log(l_filter, "Reject (%d) i %d dw %f dt %f last %s this %s ... %s\n", cls, i, w, dt, last, now, end);
}

bool off_grid(const struct dcf77 *ip, double dt, int i)
{
    if (dt >= ip->max_gap)
        return false;
    // Less than half a second since the last good pulse is no whole
    // number of seconds at all.
    return i == 0 || fabs(dt / i - 1) > ip->max_jitter;
}

} // namespace

double dcf77_width(double diff)
{
    // The stamps are whole nanoseconds; their difference in binary
    // fractions of a second comes out a hair short or long of that.
    return std::isfinite(diff) ? std::round(diff * NS_PER_SEC) / NS_PER_SEC : diff;
}

int dcf77_class(const struct dcf77 *ip, double width)
{
    if (width < ip->low_zero)
        return -2;
    if (width < ip->high_zero)
        return -1;
    if (width < ip->low_one)
        return 0;
    if (width < ip->high_one)
        return 1;
    return 2;
}

int dcf77_width_bin(double width)
{
    if (!(width >= 0))
        return -1;
    if (width >= WIDTH_LAST_BIN * DWHIST_BIN)
        return WIDTH_LAST_BIN;
    // Counted in whole nanoseconds, so that a width on a bin's edge falls
    // into the bin it opens.
    long long ns = std::llround(width * NS_PER_SEC);
    int bin = static_cast<int>(ns / std::llround(DWHIST_BIN * NS_PER_SEC));
    return bin < WIDTH_LAST_BIN ? bin : WIDTH_LAST_BIN;
}

int dcf77_interval_bin(double dt)
{
    if (!(dt >= 0))
        return -1;
    if (dt + 0.5 >= INTERVAL_LAST_BIN)
        return INTERVAL_LAST_BIN;
    return static_cast<int>(dt + 0.5);
}

void dcf77_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter)
{
    auto *ip = static_cast<struct dcf77 *>(uap);
    if (ip->clock_step != ::clock_step) {
        // A step of the daemon's own is known exactly: the decoder moves
        // with it.  Someone else's step shows only in the pulses, which the
        // tracking then no longer agrees with.
        double by = clock_stepped - ip->stepped;
        ip->clock_step = ::clock_step;
        ip->stepped = clock_stepped;
        dcf77_follow_step(ip, by);
        if (ip->lasti == -1)
            return;  // restarted: the timer keeps its period
    }
    time_t t = evUTCTime().tv_sec - ip->t0;
    if (t < 0 || t > ip->timeout) {
        Log(l_msg, "%d No luck, try again t %d\n", static_cast<int>(ip->t0), static_cast<int>(t));
        dcf77_change_state(ip, DCF_INIT);
        return;
    }
    inter = schedule(ip);
    if (PpsPickup(&ip->pps, ip->ts, 2) != 2) {
        if (evResetTimer(ctx, ip->tid, dcf77_timer, ip, due, inter) < 0)
            err(1, "evResetTimer() failed %s:%d", __FILE__, __LINE__);
        return;
    }
    record("DCF77PPS", static_cast<int>(ip->unit), ip->ts, sizeof ip->ts);

    double w = dcf77_width(TsDiff(&ip->ts[1], &ip->ts[0]));
    int wbin = dcf77_width_bin(w);
    if (wbin >= 0)
        ip->dwhist[wbin]++;
    int cls = dcf77_class(ip, w);

    double dt = ip->lasti == -1 ? 1.0 : TsDiff(&ip->ts[0], &ip->ts[2]);
    int i = dcf77_interval_bin(dt);
    if (i >= 0)
        ip->dthist[i]++;
    if (dt > MAX_INTERVAL || dt < 0) {
        Log(l_msg, "%d loss of signal dt=%f\n", static_cast<int>(ip->t0), dt);
        dcf77_change_state(ip, DCF_INIT);
        return;
    }

    if (off_grid(ip, dt, i) || (cls != -1 && cls != 1)) {
        log_reject(ip, cls, i, w, dt);
        ip->noise++;
    } else {
        inter = resynchronise(ip, due);
        struct ts last = ip->ts[2];
        ip->ts[2] = ip->ts[0];
        TsNormalize(&ip->ts[0]);
        if (ip->lasti != -1 && dt < ip->max_gap)
            follow_phase(ip, &last, i);
        report_phase(ip);
        feed_decoder(ctx, ip, second_of(&ip->ts[0]), cls);
    }
    if (evResetTimer(ctx, ip->tid, dcf77_timer, ip, due, inter) < 0)
        Log(Lerror, "evResetTimer(dcf77) failed %s:%d", __FILE__, __LINE__);
}

} // namespace dcf77mod
