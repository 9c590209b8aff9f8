// What our packets say about our clock, honestly: the time of its last
// update from the source it follows, a root dispersion that grows while
// nothing updates it, a stratum that never passes 16, and a leap indicator
// of 3 (not synchronised) where a client must not take our time.
#include "ntpv4.h"

#include <cmath>

namespace ntpv4 {

namespace {

constexpr int UNSYNC_STRATUM = 16;
constexpr double NTP_FRACTION = 4294967296.0;

// Seconds from NTP time `from` to `to`, both non-zero.
double ntp_seconds(uint64_t from, uint64_t to)
{
    return static_cast<double>(static_cast<int64_t>(to - from)) / NTP_FRACTION;
}

} // namespace

void reference_tick(void)
{
    // Locked: the PLL follows the newest sample of the selected source,
    // and that sample's time is the latest update of the clock.
    if ((clk_state != UTC_LOCK && clk_state != FRAC_LOCK) || !selsrc)
        return;
    struct ts t = selsrc->last_ts;
    if (t.fmt == TS_INVALID)
        return;
    uint64_t v;
    TsNTPtime(&t, &v);
    if (v)
        reference_time = v;
}

void reference_timer(evContext, void *, struct timespec, struct timespec) { reference_tick(); }

double reference_age(uint64_t now)
{
    if (!reference_time || !now)
        return 0;
    double age = ntp_seconds(reference_time, now);
    return age > 0 ? age : 0;
}

int served_stratum(void)
{
    return sys_stratum >= 1 && sys_stratum <= MAX_STRATUM ? sys_stratum : UNSYNC_STRATUM;
}

double served_dispersion(uint64_t now) { return sys_dispersion + PHI * reference_age(now); }

uint8_t served_leap(const struct instance *inp, uint64_t now)
{
    if (served_stratum() == UNSYNC_STRATUM)
        return LEAP_UNSYNC;
    // Coasting: good for the holdover, judged by the growing dispersion,
    // then no longer.
    if (clk_state == COAST &&
        (!reference_time || reference_age(now) > static_cast<double>(inp ? inp->holdover : DEFAULT_HOLDOVER)))
        return LEAP_UNSYNC;
    return static_cast<uint8_t>(ClockLeapIndicator()); // the leap second armed, if any
}

} // namespace ntpv4
