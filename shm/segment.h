// The NTP shared-memory segment that gpsd and other GPS and PTP tools write
// for a time daemon: one struct shmTime per unit, SysV key 0x4E545030 + unit.
#ifndef HORLO_SHM_SEGMENT_H
#define HORLO_SHM_SEGMENT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace shm {

constexpr int NTPD_BASE_KEY = 0x4E545030; // "NTP0"

// The layout as the writers compile it on this machine (time_t is 64 bits
// on every Linux we build for), so it is not packed.
struct shmTime {
    int mode;  // 0: take it when valid; 1: also check count before and after
    volatile int count;
    time_t clockTimeStampSec; // the reference's time of the event
    int clockTimeStampUSec;
    time_t receiveTimeStampSec; // the system clock at the event
    int receiveTimeStampUSec;
    int leap;
    int precision;
    int nsamples;
    volatile int valid;
    unsigned clockTimeStampNSec;
    unsigned receiveTimeStampNSec;
    int dummy[8];
};
static_assert(sizeof(time_t) == 8, "the segment layout of 64-bit writers");
static_assert(offsetof(shmTime, clockTimeStampSec) == 8, "clockTimeStampSec");
static_assert(offsetof(shmTime, receiveTimeStampSec) == 24, "receiveTimeStampSec");
static_assert(offsetof(shmTime, valid) == 48, "valid");
static_assert(offsetof(shmTime, clockTimeStampNSec) == 52, "clockTimeStampNSec");
static_assert(offsetof(shmTime, receiveTimeStampNSec) == 56, "receiveTimeStampNSec");
static_assert(sizeof(shmTime) == 96, "shmTime");

// One sample as read from the segment.
struct Sample {
    struct timespec clock;   // reference time
    struct timespec receive; // system clock
    int leap;
    int precision;
};

enum class ReadResult {
    SAMPLE,   // a new, consistent sample; valid was cleared
    NONE,     // nothing valid
    TORN,     // the writer was busy (count changed): try at the next poll
    SAME,     // valid, but the stamps of the last sample again
    BAD,      // out-of-range fields; valid was cleared
};

// Reads the segment once.  `last` holds the clock stamp of the previous
// sample (zero before the first); a new sample replaces it.  The writer's
// count is checked when the segment says mode 1 or `check_count` is set.
ReadResult read_segment(volatile shmTime *seg, bool check_count, struct timespec *last,
                        Sample *out);

// Who may write a segment.  A segment another user can write lets that user
// steer the clock.
struct Access {
    bool others_may_write; // group or world write permission
    bool foreign_owner;    // owned or created by neither root nor us
    unsigned mode;         // permission bits
    uid_t uid;
};

} // namespace shm

#endif
