// The whole discipline loop in simulated time: a full-UTC source on a clock
// 5.2 s and 40 ppm off is stepped, locked and then held well inside the
// measurement noise; a fraction-only source stops at tracking; losing the
// source coasts.  The numbered scenarios run the same loop through the whole
// daemon; what their summaries do not show is checked here: how soon the
// loop filter settles (stage 4 within minutes) and that it stays in stage 5,
// how far the clock drifts while it coasts, the overshoot at -125 ppm, and
// the loop filter's records one for one.
#include <gtest/gtest.h>

#include <cstring>

#include "closedloop.h"
#include "harness.h"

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

TEST_F(ClosedLoop, FullUtcSourceStepsLocksAndSettlesBelowTheNoise)
{
    Loop loop(Config{});
    loop.window(3 * 3600, 6 * 3600);
    ASSERT_EQ(loop.run_until(6 * 3600), 0);

    // NOSRC -> UTC_STEP -> (step) NOSRC -> UTC_STEP -> SRC_SWITCH -> UTC_LOCK
    std::vector<enum clk_state_e> path;
    for (auto &[t, st] : loop.states)
        path.push_back(st);
    const std::vector<enum clk_state_e> want = {NOSRC, UTC_STEP, NOSRC, UTC_STEP, SRC_SWITCH,
                                                UTC_LOCK};
    EXPECT_EQ(path, want);
    EXPECT_EQ(simclock_steps(), 1);
    EXPECT_EQ(clock_step, 1);
    EXPECT_LT(loop.t_lock, 10);
    EXPECT_EQ(std::memcmp(sys_refid, "SIM", 4), 0);
    EXPECT_EQ(sys_stratum, 1);

    EXPECT_GT(loop.t_stage4, 0);
    EXPECT_LT(loop.t_stage4, 5 * 60) << "stage 4 within a few minutes";
    EXPECT_GT(loop.t_stage5, 0);
    EXPECT_LT(loop.t_stage5, 5 * 3600) << "stage 5 within a few hours";
    EXPECT_EQ(pll_state.st, 5);

    ASSERT_GT(loop.samples, 10000);
    EXPECT_LT(loop.rms(), 0.2e-6) << "well below the 1 us measurement noise";
    EXPECT_LT(loop.max_abs, 1e-6);
    EXPECT_NEAR(simclock_kernel_freq(), -40e-6, 0.05e-6) << "the frequency error is cancelled";
    printf("lock %.0f s, stage 4 %.0f s, stage 5 %.0f s, rms %.1f ns, max %.1f ns\n", loop.t_lock,
           loop.t_stage4, loop.t_stage5, loop.rms() * 1e9, loop.max_abs * 1e9);
    RecordProperty("stage4_s", std::to_string(loop.t_stage4));
    RecordProperty("stage5_s", std::to_string(loop.t_stage5));
    RecordProperty("rms_ns", std::to_string(loop.rms() * 1e9));
}

TEST_F(ClosedLoop, LosingTheSourceCoastsOnTheLearntFrequency)
{
    Loop loop(Config{});
    ASSERT_EQ(loop.run_until(1800), 0);
    ASSERT_EQ(clk_state, UTC_LOCK);
    loop.silence(true);
    const size_t before = loop.states.size();
    ASSERT_EQ(loop.run_until(1800 + 70), 0);
    // Lost once more than 60 s have passed without a measurement.
    ASSERT_EQ(loop.states.size(), before + 2);
    EXPECT_EQ(loop.states[before].second, SRC_SWITCH);
    EXPECT_GE(loop.states[before].first, 1800 + 60);
    EXPECT_LE(loop.states[before].first, 1800 + 63);
    EXPECT_EQ(loop.states[before + 1].second, COAST);
    EXPECT_EQ(clk_state, COAST);
    EXPECT_EQ(std::memcmp(sys_refid, "LOCL", 4), 0);
    EXPECT_EQ(clockstate_shmem()->clocksource, 0);
    // Holding the learnt frequency, the clock stays within a few us for an hour.
    loop.window(1800 + 70, 1800 + 70 + 3600);
    ASSERT_EQ(loop.run_until(1800 + 70 + 3600), 0);
    EXPECT_EQ(clk_state, COAST);
    EXPECT_LT(loop.max_abs, 20e-6);
    EXPECT_EQ(simclock_steps(), 1);
}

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

TEST_F(ClosedLoop, OscillatorsAtHundredTwentyFivePpmSettleToStageFive)
{
    for (double freq : {125e-6, -125e-6}) {
        SCOPED_TRACE(freq);
        Config cfg;
        cfg.freq = freq;
        Loop loop(cfg);
        loop.window(3 * 3600, 6 * 3600);
        ASSERT_EQ(loop.run_until(6 * 3600), 0);
        EXPECT_GT(loop.t_stage5, 0) << "no restart for ever in the overshoot";
        EXPECT_EQ(pll_state.st, 5);
        // As at 40 ppm: well below the 1 us measurement noise.
        EXPECT_LT(loop.rms(), 0.2e-6);
        EXPECT_LT(loop.max_abs, 1e-6);
        EXPECT_NEAR(simclock_kernel_freq(), -freq, 0.05e-6);
    }
}

} // namespace
