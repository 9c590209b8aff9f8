// Reading the NTP shared-memory segment as its writers fill it.
#include <gtest/gtest.h>

#include "../../shm/segment.h"

namespace {

using shm::ReadResult;

// Builds a segment with valid set, as a writer leaves a finished sample. Microseconds and
// nanoseconds are separate arguments so that a case can make them disagree, and values out of
// range go into the segment unchecked.
shm::shmTime written(time_t clock_s, int clock_us, unsigned clock_ns, time_t recv_s,
                     int recv_us, unsigned recv_ns)
{
    shm::shmTime t{};
    t.mode = 1;
    t.count = 2;
    t.clockTimeStampSec = clock_s;
    t.clockTimeStampUSec = clock_us;
    t.clockTimeStampNSec = clock_ns;
    t.receiveTimeStampSec = recv_s;
    t.receiveTimeStampUSec = recv_us;
    t.receiveTimeStampNSec = recv_ns;
    t.precision = -20;
    t.valid = 1;
    return t;
}

TEST(ShmSegment, ASampleIsTakenOnceAndClearsValid)
{
    shm::shmTime seg = written(1000, 0, 0, 1000, 250000, 250000123);
    // The same last goes to all three calls; it is what lets the third one recognise stamps
    // already taken.
    struct timespec last = {0, 0};
    shm::Sample s;
    ASSERT_EQ(shm::read_segment(&seg, true, &last, &s), ReadResult::SAMPLE);
    EXPECT_EQ(seg.valid, 0);
    EXPECT_EQ(s.clock.tv_sec, 1000);
    EXPECT_EQ(s.receive.tv_nsec, 250000123) << "nanoseconds that agree with the microseconds";
    // The first read cleared valid, so this one is NONE; SAME needs valid set again with old
    // stamps.
    EXPECT_EQ(shm::read_segment(&seg, true, &last, &s), ReadResult::NONE);
    // The writer marks the same stamps valid again: nothing new.
    seg.valid = 1;
    EXPECT_EQ(shm::read_segment(&seg, true, &last, &s), ReadResult::SAME);
}

TEST(ShmSegment, StampsAsWritersFillThem)
{
    // In the stale case 999000000 ns would be 999000 us, not the 250000 us beside it, so the
    // nanoseconds are dropped and 250000 * 1000 is expected. recv_ns is compared for SAMPLE alone.
    struct Case {
        const char *what;
        shm::shmTime seg;
        ReadResult result;
        long recv_ns;
    } cases[] = {
        {"microseconds only", written(1000, 0, 0, 1000, 250000, 0), ReadResult::SAMPLE,
         250000000},
        {"stale nanoseconds", written(1000, 0, 0, 1000, 250000, 999000000), ReadResult::SAMPLE,
         250000000},
        {"microseconds out of range", written(1000, 0, 0, 1000, 1000000, 0), ReadResult::BAD, 0},
        {"negative microseconds", written(1000, -1, 0, 1000, 0, 0), ReadResult::BAD, 0},
        {"negative seconds", written(-5, 0, 0, 1000, 0, 0), ReadResult::BAD, 0},
    };
    for (Case &c : cases) {
        // A fresh last for each case: the first two share their seconds and microseconds, and a
        // kept one could turn the second into SAME.
        struct timespec last = {0, 0};
        shm::Sample s{};
        EXPECT_EQ(shm::read_segment(&c.seg, true, &last, &s), c.result) << c.what;
        EXPECT_EQ(c.seg.valid, 0) << c.what << ": a read sample, good or bad, is consumed";
        if (c.result == ReadResult::SAMPLE) {
            EXPECT_EQ(s.receive.tv_nsec, c.recv_ns) << c.what;
        }
    }
}

} // namespace
