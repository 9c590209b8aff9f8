// The once-a-second read of a segment and the sample it gives.  The clock
// stamp is the reference's time of an event (a second's start for gpsd's
// PPS unit, the sentence's second for its serial unit), the receive stamp
// the system clock at that event: their difference, less the reference's
// own lateness (`offset`), is how far the system clock is off.
#include <math.h>

#include "shm.h"

namespace shm {

namespace {

// Leap indicator values of the segment.
constexpr int LEAP_NOTINSYNC = 3;
// The dispersion of a sample: its precision, at least a microsecond.
constexpr int PRECISION_FLOOR = -20;

void take(instance *ip, const Sample &s)
{
    if (s.leap == LEAP_NOTINSYNC) {
        if (!ip->unsynced_said)
            Log(Lwarn, "shm_%lu: the writer says it is not synchronised", ip->unit);
        ip->unsynced_said = true;
        return;
    }
    ip->unsynced_said = false;
    ip->samples++;
    double delta = static_cast<double>(s.receive.tv_sec - s.clock.tv_sec) +
                   (s.receive.tv_nsec - s.clock.tv_nsec) * 1e-9 - ip->offset;
    struct ts t{};
    t.fmt = TS_TIMESPEC;
    t.ts.ts.sec = static_cast<int32_t>(s.receive.tv_sec);
    t.ts.ts.nsec = static_cast<int32_t>(s.receive.tv_nsec);
    int precision = s.precision < PRECISION_FLOOR ? PRECISION_FLOOR : s.precision;
    if (precision > 0)
        precision = 0;
    SourceParam(ip->sid, SRC_DISPERSION, ldexp(1.0, precision));
    Log(lshm, "shm_%lu clock %lld.%09ld receive %lld.%09ld delta %.9f", ip->unit,
        static_cast<long long>(s.clock.tv_sec), s.clock.tv_nsec,
        static_cast<long long>(s.receive.tv_sec), s.receive.tv_nsec, delta);
    if (ip->fraction) {
        // Only the phase counts: the nearest whole second is the reference's.
        delta -= nearbyint(delta);
        SourceDelta(ip->sid, &t, delta, SRC_FRACTION);
    } else {
        SourceDelta(ip->sid, &t, delta, SRC_UTC);
    }
}

} // namespace

void shm_poll(evContext, void *uap, struct timespec, struct timespec)
{
    auto *ip = static_cast<instance *>(uap);
    if (!ip->seg ? !shm_attach(ip) : !shm_still_good(ip))
        return;
    Sample s;
    switch (read_segment(ip->seg, ip->mode == 1, &ip->last, &s)) {
    case ReadResult::SAMPLE:
        take(ip, s);
        break;
    case ReadResult::TORN:
        ip->torn++;
        break;
    case ReadResult::BAD:
        ip->bad++;
        break;
    case ReadResult::NONE:
    case ReadResult::SAME:
        break;
    }
}

} // namespace shm
