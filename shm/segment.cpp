// Reading the NTP shared-memory segment.  The writer (gpsd, ptp4l's phc2sys,
// ...) fills the fields and then sets `valid`; in mode 1 it also counts up
// before and after, so that a reader can tell a read that raced it.  The
// reader clears `valid` once it has taken a sample.
#include "segment.h"

#include "eventlib.h"

namespace shm {

namespace {

constexpr long NS_PER_US = 1000;

// A writer that fills only the microseconds leaves the nanoseconds 0 (or
// stale): they count only when they agree with the microseconds.
bool stamp(time_t sec, int usec, unsigned nsec, struct timespec *out)
{
    if (usec < 0 || usec >= 1000000 || sec < 0)
        return false;
    out->tv_sec = sec;
    out->tv_nsec = (nsec < NS_PER_SEC && static_cast<long>(nsec) / NS_PER_US == usec)
                       ? static_cast<long>(nsec)
                       : usec * NS_PER_US;
    return true;
}

} // namespace

ReadResult read_segment(volatile shmTime *seg, bool check_count, struct timespec *last,
                        Sample *out)
{
    if (!seg->valid)
        return ReadResult::NONE;
    bool counted = check_count || seg->mode == 1;
    int before = seg->count;
    // The writer is another process: a full barrier keeps the fields read
    // between the two reads of the count, on any processor.
    __sync_synchronize();
    time_t csec = seg->clockTimeStampSec, rsec = seg->receiveTimeStampSec;
    int cusec = seg->clockTimeStampUSec, rusec = seg->receiveTimeStampUSec;
    unsigned cnsec = seg->clockTimeStampNSec, rnsec = seg->receiveTimeStampNSec;
    int leap = seg->leap, precision = seg->precision;
    __sync_synchronize();
    if (counted && seg->count != before)
        return ReadResult::TORN;
    seg->valid = 0;
    Sample s{};
    if (!stamp(csec, cusec, cnsec, &s.clock) || !stamp(rsec, rusec, rnsec, &s.receive))
        return ReadResult::BAD;
    s.leap = leap;
    s.precision = precision;
    if (s.clock.tv_sec == last->tv_sec && s.clock.tv_nsec == last->tv_nsec)
        return ReadResult::SAME;
    *last = s.clock;
    *out = s;
    return ReadResult::SAMPLE;
}

} // namespace shm
