// A pulse and the second it marks.  A pulse-per-second line says exactly
// when a second begins but not which one; another source (a GPS's
// sentences, gpsd, an NTP server) knows the second to within a fraction.
// While that source puts the pulse near a whole second, the pulse is a
// full-UTC sample with the pulse's precision; otherwise it keeps only the
// phase, which holds a clock that is already set.
#include <math.h>
#include <string.h>

#include "pps.h"

namespace pps {

namespace {

constexpr double NS = 1e-9;

} // namespace

bool pulse_delta(long pulse_nsec, const double *src_delta, double *delta)
{
    double frac = pulse_nsec * NS;
    if (src_delta) {
        // Where the numbering source puts the pulse, in seconds from the
        // pulse's own whole system second.
        double at = frac - *src_delta;
        double second = nearbyint(at);
        if (fabs(at - second) < LOCK_WINDOW) {
            *delta = frac - second;
            return true;
        }
    }
    *delta = frac >= 0.5 ? frac - 1.0 : frac;
    return false;
}

const struct source *numbering_source(const std::string &name)
{
    if (name.empty())
        return nullptr;
    for (const struct source_link *l = sources; l; l = l->next) {
        const struct source *s = l->src;
        if (strncmp(s->name, name.c_str(), sizeof s->name) == 0)
            return s->state == SRC_UTC && !SourceLost(s) ? s : nullptr;
    }
    return nullptr;
}

void pps_poll(evContext, void *uap, struct timespec, struct timespec)
{
    auto *ip = static_cast<instance *>(uap);
    struct ts t;
    if (PpsPickup(&ip->pps, &t, 1) <= 0)
        return;
    // PpsPickup stores the kernel's struct timespec.
    struct timespec at = {t.ts.ts.sec, t.ts.ts.nsec};
    ip->pulses++;
    const struct source *num = numbering_source(ip->lock);
    double delta, src_delta = num ? num->last_delta : 0;
    bool full = pulse_delta(at.tv_nsec, num ? &src_delta : nullptr, &delta);
    if (full != ip->numbered && !ip->lock.empty())
        Log(Linfo, "pps_%lu: %s", ip->unit,
            full ? "seconds numbered by the lock source" : "phase only, no lock source agrees");
    ip->numbered = full;
    (full ? ip->full : ip->fraction_only)++;
    Log(lpps, "pps_%lu pulse %lld.%09ld delta %.9f%s", ip->unit,
        static_cast<long long>(at.tv_sec), at.tv_nsec, delta, full ? "" : " (phase)");
    SourceDelta(ip->sid, &t, delta, full ? SRC_UTC : SRC_FRACTION);
}

} // namespace pps
