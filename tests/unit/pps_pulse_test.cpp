// A bare pulse and the second another source gives it.
#include <gtest/gtest.h>

#include "../../pps/pps.h"

namespace {

TEST(PpsPulse, SecondFromTheNumberingSourceOrPhaseOnly)
{
    struct Case {
        long nsec;         // the pulse's system time within its second
        bool have_source;
        double src_delta;  // the numbering source: system clock minus true
        bool full;
        double delta;
    } cases[] = {
        // The clock is 2 ms behind: a pulse at .998, the source agrees.
        {998000000, true, -0.002, true, -0.002},
        // 300 ms ahead, the source says 0.3: the pulse at .3 is second 0.
        {300000000, true, 0.3, true, 0.3},
        // A clock 1.6 s ahead: the pulse at system .6 is the true second
        // that began 1.6 s before.
        {600000000, true, 1.6, true, 1.6},
        // 3 s behind, pulse at .0.
        {0, true, -3.0, true, -3.0},
        // The source puts the pulse 0.45 s from any second: phase only.
        {450000000, true, 0.0, false, 0.45},
        {550000000, true, 0.0, false, -0.45},
        // No source: the phase, nearest second.
        {100000000, false, 0.0, false, 0.1},
        {900000000, false, 0.0, false, -0.1},
        {500000000, false, 0.0, false, -0.5},
    };
    for (const Case &c : cases) {
        double d = 99;
        EXPECT_EQ(pps::pulse_delta(c.nsec, c.have_source ? &c.src_delta : nullptr, &d), c.full)
            << c.nsec << " " << c.src_delta;
        EXPECT_NEAR(d, c.delta, 1e-9) << c.nsec << " " << c.src_delta;
    }
}

} // namespace
