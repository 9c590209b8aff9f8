// The selection tick, the loop filter and the kernel interface steering the
// simulated clock, fed by a synthetic source once a second.  The numbered
// scenarios run this loop through the whole daemon and bound how it locks,
// settles and coasts; what they cannot show is checked here: a source that
// knows only the fraction of the second tracks the phase but never locks,
// and within 100 ppm the loop filter's records come out one for one.
#include <gtest/gtest.h>

#include <cstring>

#include "closedloop.h"

namespace {

using closedloop::Config;
using closedloop::Loop;

class ClosedLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        closedloop::pll_defaults();
    }
};

TEST_F(ClosedLoop, FractionOnlySourceTracksThePhaseButNeverLocks)
{
    Config cfg;
    cfg.state = SRC_FRACTION;
    Loop loop(cfg);
    loop.window(1200, 1800);
    ASSERT_EQ(loop.run_until(1800), 0);
    EXPECT_EQ(clk_state, FRAC_TRACK);
    EXPECT_EQ(loop.max_clk_state, FRAC_TRACK);
    EXPECT_EQ(simclock_steps(), 1) << "one phase step of -0.2 s";
    // The whole seconds were never known: the clock is still 5 s ahead.
    EXPECT_NEAR(loop.max_abs, 5.0, 1e-5);
    EXPECT_EQ(std::memcmp(sys_refid, "\0\0\0\0", 4), 0);
}

// FNV-1a over the loop filter's record as it stands after every second's
// sample: the records it sends, one for one.
uint64_t records_digest(double freq, double seconds)
{
    Config cfg;
    cfg.freq = freq;
    Loop loop(cfg);
    uint64_t h = 1469598103934665603ULL;
    for (double t = 1; t <= seconds; t++) {
        if (loop.run_until(t) != 0)
            return 0;
        const auto *b = reinterpret_cast<const unsigned char *>(&pll_state);
        for (size_t i = 0; i < sizeof pll_state; i++)
            h = (h ^ b[i]) * 1099511628211ULL;
    }
    return h;
}

TEST_F(ClosedLoop, WithinHundredPpmTheLoopRunsRecordForRecordAsBefore)
{
    // Digests of the records of the loop before acquisition held its
    // overshoot at the frequency bound; oscillators within 100 ppm never
    // reach the bound, so nothing of it may show.  (Taken again when the
    // one phase step came to move the clock to the nearest nanosecond
    // instead of up to one short.)
    struct Case {
        double freq;
        uint64_t digest;
    };
    const Case cases[] = {
        {100e-6, 0x3070d166ac6832cULL},
        {-100e-6, 0x55c03b7ebe918170ULL},
        {40e-6, 0x639b4930af606cf1ULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freq);
        uint64_t d = records_digest(c.freq, 4 * 3600);
        EXPECT_EQ(d, c.digest) << std::hex << "0x" << d;
    }
}

} // namespace
