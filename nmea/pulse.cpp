// Samples.  With a pulse input the sentences only number the seconds and
// the pulse says when each began: most receivers send a second's sentences
// after its pulse ("before", the pulse comes first), some send them ahead
// of it ("after").  A sentence and a pulse belong together only when they
// are less than PULSE_WINDOW apart in that order, so a lost pulse or a late
// sentence costs a sample, never a wrong second.  Without a pulse the
// sentence's arrival, less the receiver's known lateness, is a coarse
// sample.
#include "nmea.h"

namespace nmea {

namespace {

double seconds_between(struct timespec from, struct timespec to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) * 1e-9;
}

struct ts as_ts(struct timespec t)
{
    struct ts r{};
    r.fmt = TS_TIMESPEC;
    r.ts.ts.sec = static_cast<int32_t>(t.tv_sec);
    r.ts.ts.nsec = static_cast<int32_t>(t.tv_nsec);
    return r;
}

// System clock minus true time of an event at system time `at` that
// happened at the start of UTC second `second`; whole seconds apart first,
// a double of seconds since 1970 has no room for nanoseconds.
double delta_of(struct timespec at, time_t second)
{
    return static_cast<double>(at.tv_sec - second) + at.tv_nsec * 1e-9;
}

void sample(instance *ip, struct timespec at, double delta, double dispersion, time_t second)
{
    struct ts t = as_ts(at);
    ip->samples++;
    Log(lnmea, "nmea_%lu second %lld at %lld.%09ld delta %.9f", ip->unit,
        static_cast<long long>(second), static_cast<long long>(at.tv_sec), at.tv_nsec, delta);
    SourceParam(ip->sid, SRC_DISPERSION, dispersion);
    // Like the M12's, a receiver's say is the satellites it uses, unless
    // the operator gave it a weight.
    double votes = ip->votes >= 0 ? ip->votes : ip->satellites > 0 ? ip->satellites : 1;
    if (votes != ip->sid->votes)
        SourceParam(ip->sid, SRC_VOTES, votes);
    SourceDelta(ip->sid, &t, delta, SRC_UTC);
}

// The newest pulse, if there is a new one.
bool newest_pulse(instance *ip, struct timespec *p)
{
    struct ts t;
    if (PpsPickup(&ip->pps, &t, 1) <= 0)
        return false;
    *p = {t.ts.ts.sec, t.ts.ts.nsec};
    return true;
}

void at_pulse(instance *ip, const Labelled &l)
{
    struct timespec p;
    if (!newest_pulse(ip, &p) || !pulse_matches(ip->order, p, l.arrival)) {
        ip->unmatched++;
        Log(lnmea, "nmea_%lu second %lld: no pulse with it", ip->unit,
            static_cast<long long>(l.second));
        return;
    }
    sample(ip, p, delta_of(p, l.second), PULSE_DISPERSION, l.second);
}

void after_wait_over(evContext, void *uap, struct timespec, struct timespec)
{
    auto *ip = static_cast<instance *>(uap);
    ip->after_armed = false;
    at_pulse(ip, ip->pending);
}

} // namespace

bool pulse_matches(PulseOrder order, struct timespec pulse, struct timespec arrival)
{
    double gap = order == PulseOrder::BEFORE ? seconds_between(pulse, arrival)
                                             : seconds_between(arrival, pulse);
    return gap > 0 && gap < PULSE_WINDOW;
}

void second_labelled(evContext ctx, instance *ip, time_t second, struct timespec arrival)
{
    if (second == ip->last.second)
        return; // another sentence of the same second
    ip->last = Labelled{second, arrival};
    if (!ip->pps_configured) {
        struct timespec at = arrival;
        double delta = delta_of(at, second) - ip->offset;
        sample(ip, at, delta, SENTENCE_DISPERSION, second);
        return;
    }
    if (ip->order == PulseOrder::BEFORE) {
        at_pulse(ip, ip->last);
        return;
    }
    // The pulse is still to come: look once the window has passed.
    nmea_pulse_stop(ctx, ip);
    ip->pending = ip->last;
    struct timespec wait = evSecTime(PULSE_WINDOW);
    if (evSetTimer(ctx, after_wait_over, ip, evAddTime(evNowTime(), wait), evConsTime(0, 0),
                   &ip->after_tid) < 0)
        LOGASSERT("evSetTimer(nmea after)");
    ip->after_armed = true;
}

void nmea_pulse_stop(evContext ctx, instance *ip)
{
    if (ip->after_armed)
        evClearTimer(ctx, ip->after_tid);
    ip->after_armed = false;
}

} // namespace nmea
