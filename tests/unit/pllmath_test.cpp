// The loop filter: stage progression, the integrators, the unlock test, the
// hold path and the pllmath command.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "harness.h"
#include "command_words.h"
#include "memstream.h"
#include "udpcollector.h"
#include "../../main/internal.h"
#include "pll_logs.h"

namespace {

// These tests feed phase errors to the loop filter one sample at a time and check the state it
// leaves in the global pll_state. Many of them write that state directly, to put the loop one
// sample before a decision instead of running it there. The fixture restores the state and the
// tuning values before each test, while the event context and the subsystems are set up once and
// shared. Later tests drive the pllmath command and read the records that the filter sends over
// UDP to collectors.
evContext ctx;

void init_once()
{
    static bool done = false;
    // Later fixtures reuse the same context. The flag is set before the work, so a failed
    // assertion is not followed by a second, partial start-up.
    if (done)
        return;
    done = true;
    // Records and RRD updates go to collectors on the test's own loopback.
    harness::enter_namespaces();
    ASSERT_EQ(evCreate(&ctx), 0);
    init_config(ctx);
    init_log(ctx);
    init_pll(ctx);
    init_record(ctx, daemon_settings{}.resource_interval);
}

class PllMath : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_once();
        harness::set_pll_log_flags(0);
        // Brings back both the loop state and the tuning values, since tests change either.
        init_pllmath(evContext{});
    }
};

// ---- stages ----

TEST_F(PllMath, FirstSampleInitialisesTheLoop)
{
    // The filter works on y, the negated phase error, so a clock 2 ms ahead gives y = -0.002. The
    // gain of 0.1 makes a = -0.0002, which is the whole output while b is 0. The delay is loaded
    // from dl0 = 10 and counted down by this same sample, hence 9.
    double z = pll_math(0.002);
    const struct pll_state &s = pll_state;
    EXPECT_EQ(s.st, 1);
    EXPECT_DOUBLE_EQ(s.wa, 0.1);
    EXPECT_EQ(s.j, 1);
    EXPECT_EQ(s.dl, 9);
    EXPECT_DOUBLE_EQ(s.mj, 8);
    EXPECT_DOUBLE_EQ(s.my, -0.002);
    EXPECT_DOUBLE_EQ(s.a, -0.0002);
    EXPECT_EQ(s.b, 0);
    EXPECT_DOUBLE_EQ(z, -0.0002);
    EXPECT_DOUBLE_EQ(s.z, z);
}

TEST_F(PllMath, ZeroStreamPassesAcquisitionThenSettles)
{
    std::vector<int> st;
    for (int i = 0; i < 25; i++) {
        pll_math(0.0);
        st.push_back(pll_state.st);
    }
    // dl0 = 10 counts down through -1: the 11th sample moves to stage 2;
    // mj + 1 = 9 samples later the second order starts.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(st[i], 1) << "sample " << i + 1;
    for (int i = 10; i < 19; i++)
        EXPECT_EQ(st[i], 2) << "sample " << i + 1;
    for (int i = 19; i < 25; i++)
        EXPECT_EQ(st[i], 3) << "sample " << i + 1;
    // j grows with the samples, so the average starts out quick and becomes slower.
    EXPECT_EQ(pll_state.j, 8);  // the averaging factor stops at mj
}

TEST_F(PllMath, AcquisitionWaitsWhileTheErrorIsLarge)
{
    // |y| must drop below sdy + 128e-6 / wa: about 1.3 ms once the start-up
    // jump has decayed out of sdy.
    for (int i = 0; i < 15; i++)
        pll_math(0.002);
    EXPECT_EQ(pll_state.st, 1);
    // The countdown has already run out, so only the size of the error still holds the loop in
    // stage 1.
    EXPECT_LT(pll_state.dl, 0);
    pll_math(0.001);
    // dy = 1 ms enters sdy with weight 1/8, the test passes now.
    EXPECT_EQ(pll_state.st, 2);
    // Entering stage 2 reloads the delay from mj, which is 8.
    EXPECT_EQ(pll_state.dl, 8);
}

TEST_F(PllMath, SecondOrderIntegratesFrequency)
{
    pll_state.st = 3;
    pll_state.wa = 0.1;
    pll_state.dl = 5;
    pll_state.mj = 8;
    pll_state.b = 1e-6;
    double z = pll_math(-0.001);  // y = +1 ms
    // The second-order ratio is wa to the power be, here 0.1 squared = 0.01, so 1 ms of error adds
    // 1e-5 to b. The output uses b after this update.
    EXPECT_DOUBLE_EQ(pll_state.b, 1e-6 + 0.01 * 0.001);
    EXPECT_DOUBLE_EQ(pll_state.a, 0.0001);
    EXPECT_DOUBLE_EQ(z, pll_state.a + pll_state.b);
}

// With wa = 1e-3 the ratios are wb = 1e-6 and wc = wa^4 = 1e-12. b gains the old drift 1e-9 plus
// wb * 1e-3 = 1e-9, and c then gains wc * 1e-3 = 1e-15. Had c been updated first, b would be 1e-15
// higher, far outside the tolerance of 1e-20.
TEST_F(PllMath, ThirdOrderAddsDriftBeforeUpdatingIt)
{
    pll_state.st = 5;
    pll_state.wa = 1e-3;
    pll_state.dl = 100;
    pll_state.mj = 8;
    pll_state.j = 8;
    // Setting the previous sample and both averages to the coming value makes the sample no jump,
    // so dy is 0 and the expected sums stay simple.
    pll_state.my = pll_state.lmy = pll_state.ly = 1e-3;
    pll_state.sdy = 1;  // keep the unlock test quiet
    pll_state.c = 1e-9;
    double z = pll_math(-1e-3);
    EXPECT_NEAR(pll_state.b, 1e-9 + 1e-9, 1e-20);
    EXPECT_NEAR(pll_state.c, 1e-9 + 1e-15, 1e-22);
    EXPECT_NEAR(z, 1e-6 + 2e-9, 1e-18);
}

// Stage 4 with the delay run out and a settled error: the next sample
// decides whether to tighten the gain wa.
void due_to_tighten(double wa)
{
    struct pll_state &s = pll_state;
    s.st = 4;
    s.wa = wa;
    // The next sample counts this down to -1, which is what triggers the decision.
    s.dl = 0;
    s.mj = 10;
    s.j = 8;
    // Far above the zero error fed in by the callers, so the error counts as centred. A test that
    // wants the opposite overrides it.
    s.say = 1e-3;
}

// One step multiplies wa by 0.9 and divides mj by 0.9, so the averaging gets longer as the gain
// gets smaller. Because 0.0009 is below go3 = 0.001 the loop also enters stage 5, where the delay
// is stretched by t3 = 4: 11 * 4 = 44.
TEST_F(PllMath, TighteningEntersThirdOrderAndStretchesTheDelay)
{
    struct pll_state &s = pll_state;
    due_to_tighten(0.0009);  // below go3
    s.wamin = 0;
    pll_math(0.0);
    EXPECT_EQ(s.st, 5);
    EXPECT_DOUBLE_EQ(s.wa, 0.0009 * 0.9);
    EXPECT_DOUBLE_EQ(s.mj, 10 / 0.9);
    EXPECT_EQ(s.dl, 44);  // trunc(trunc(11.11) * 4)
}

TEST_F(PllMath, TighteningStopsAtWamin)
{
    struct pll_state &s = pll_state;
    due_to_tighten(0.01);
    // A step to 0.009 would go below this limit, so wa and mj stay, and the delay is reloaded from
    // mj to wait a full interval before trying again.
    s.wamin = 0.01;
    pll_math(0.0);
    EXPECT_EQ(s.st, 4);
    EXPECT_DOUBLE_EQ(s.wa, 0.01);
    EXPECT_DOUBLE_EQ(s.mj, 10);
    EXPECT_EQ(s.dl, 10);
}

TEST_F(PllMath, TighteningRetriesWhileTheErrorIsOffCentre)
{
    struct pll_state &s = pll_state;
    due_to_tighten(0.01);
    s.my = s.lmy = s.ly = 1e-4;
    // The error of 1e-4 is as large as say, so it is not centred, but it is below 3 times this
    // noise value, so the gain is not widened either. The expired delay is left at -1 and the next
    // sample decides again.
    s.sdy = 1e-4;
    s.say = 1e-4;
    pll_math(-1e-4);
    EXPECT_EQ(s.st, 4);
    EXPECT_DOUBLE_EQ(s.wa, 0.01);
    EXPECT_EQ(s.dl, -1);
}

// The loop's own bound is 128 ppm. Past it the whole of b moves into the base: 100 + 200 gives a
// base of 300 ppm and b = 0. From a base of 450 ppm, 200 more would make 650, so the base stops at
// 500, and of the remaining 150 ppm b keeps 128.
TEST_F(PllMath, IntegratedFrequencyBeyondTheBoundMovesIntoTheBase)
{
    struct Case {
        int st;
        double base, b;       // before
        double want_base, want_b;
    } cases[] = {
        {3, 0, 0.0002, 0.0002, 0},
        {4, 0, -0.0002, -0.0002, 0},
        {5, 0.0001, 0.0002, 0.0003, 0},
        // Beyond the kernel's 500 ppm the base stops; the rest stays with the
        // loop, at its own bound.
        {4, 0.00045, 0.0002, 0.0005, 0.000128},
        {4, -0.0004, -0.00015, -0.0005, -0.00005},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.st);
        SCOPED_TRACE(c.b);
        init_pllmath(evContext{});
        // Without a saved stage this sets only the base frequency.
        pll_warm_start(c.base, nullptr);
        pll_state.st = c.st;
        pll_state.wa = 0.01;
        pll_state.b = c.b;
        pll_state.j = 8;
        pll_state.dl = 100;
        const double f = pll_math(0.0);
        EXPECT_EQ(pll_state.st, c.st) << "no restart";
        EXPECT_DOUBLE_EQ(pll_base(), c.want_base);
        EXPECT_NEAR(pll_state.b, c.want_b, 1e-18);
        EXPECT_DOUBLE_EQ(pll_state.wa, 0.01);
        EXPECT_DOUBLE_EQ(f, pll_base() + pll_state.z) << "the kernel gets the base too";
        // A hold returns the base plus the integrated part, without the phase term a.
        EXPECT_DOUBLE_EQ(pll_poll(), pll_base() + pll_state.b);
    }
}

// A clock whose oscillator is `freq` off, steered by what the loop returns,
// sampled once a second, each sample `noise` off to alternate sides; true
// when stage `until` was reached.
bool steer(double freq, double *phase, int samples, int until, double noise = 0)
{
    // Stops right at the sample that reaches the stage, so callers can check the state as it was
    // entered. The phase is kept by the caller, and a second call carries on from there.
    for (int k = 0; k < samples && pll_state.st < until; k++) {
        // The loop's answer is limited to 500 ppm before it acts on the phase, like the limit of
        // the kernel interface.
        const double f = pll_math(*phase + (k % 2 ? noise : -noise));
        *phase += freq + std::fmax(-0.0005, std::fmin(0.0005, f));
    }
    return pll_state.st >= until;
}

// With a gain of 0.1 the first order needs a standing error of 3 ms to hold 300 ppm, while
// acquisition ends only below about 1.3 ms. So the frequency has to move into the base first. At
// 100 ppm the standing error is 1 ms, which passes without help, and the base stays 0.
TEST_F(PllMath, AcquisitionBeyondTheBoundLearnsTheOscillatorIntoTheBase)
{
    for (double freq : {300e-6, -300e-6, 480e-6}) {
        SCOPED_TRACE(freq);
        init_pllmath(evContext{});
        double phase = 0.0002;
        // Without the base the first order never leaves acquisition here.
        ASSERT_TRUE(steer(freq, &phase, 3000, 3));
        EXPECT_NEAR(pll_base(), -freq, 1e-6);
        EXPECT_LT(std::fabs(pll_state.b), 1e-6) << "the loop's own correction is small";
    }
    // Within the bound nothing moves.
    init_pllmath(evContext{});
    double phase = 0.0002;
    ASSERT_TRUE(steer(100e-6, &phase, 3000, 3));
    EXPECT_EQ(pll_base(), 0);
}

TEST_F(PllMath, RestartKeepsTheLearntFrequency)
{
    pll_state.st = 4;
    pll_state.wa = 0.01;
    // 50 ppm is inside the loop's own bound, so what moves it into the base is the restart. A loop
    // that just cleared b would lose the learnt frequency and have to find it again.
    pll_state.b = 0.00005;
    pll_state.j = 8;
    pll_reset();
    EXPECT_DOUBLE_EQ(pll_poll(), 0.00005) << "held until the next sample";
    const double f = pll_math(0.0);
    EXPECT_EQ(pll_state.st, 1);
    EXPECT_EQ(pll_state.b, 0);
    EXPECT_DOUBLE_EQ(pll_base(), 0.00005);
    EXPECT_DOUBLE_EQ(f, 0.00005 + pll_state.z);
}

// Widening divides wa by 0.8, so 0.001 becomes 0.00125, and wamin rises to the same value so that
// the loop does not tighten straight back into the same trouble. From 0.09 the step would give
// 0.1125, above the initial 0.1, so nothing changes.
TEST_F(PllMath, ErrorOutOfTheNoiseWidensTheGainInsteadOfRestarting)
{
    struct Case {
        double my, sdy;
        int st;
        double wa, want_wa, want_wamin;
    } cases[] = {
        // Averaged error beyond 3 times the noise: one step wider, and no
        // tighter than that from now on.
        {4e-6, 1e-6, 4, 0.001, 0.00125, 0.00125},
        {-4e-6, 1e-6, 5, 0.0005, 0.000625, 0.000625},
        // Within it the test only repeats.
        {2e-6, 1e-6, 4, 0.001, 0.001, 0},
        // At the initial gain there is nothing to widen.
        {4e-6, 1e-6, 4, 0.09, 0.09, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wa);
        SCOPED_TRACE(c.my);
        init_pllmath(evContext{});
        pll_state.st = c.st;
        pll_state.wa = c.wa;
        pll_state.mj = 100;
        pll_state.j = 100;
        pll_state.dl = 0;
        pll_state.my = pll_state.lmy = pll_state.ly = c.my;
        pll_state.sdy = c.sdy;
        // Not above the error in any of the cases, so tightening is ruled out and only widening or
        // waiting remains.
        pll_state.say = 1e-6;
        pll_state.zc = 5;
        pll_math(-c.my);  // the same error again
        EXPECT_EQ(pll_state.st, c.st);
        EXPECT_DOUBLE_EQ(pll_state.wa, c.want_wa);
        EXPECT_DOUBLE_EQ(pll_state.wamin, c.want_wamin);
        if (c.want_wa != c.wa) {
            // mj = 100 shrinks by the factor 0.8 to 80. The delay is reloaded from it without the
            // t3 stretch, in stage 5 as well.
            EXPECT_EQ(pll_state.dl, 80) << "the next decision after the shorter interval";
        }
    }
}

TEST_F(PllMath, WarmStartResumesTheSavedStageOnceThePhaseIsCaught)
{
    // A saved stage 5 with its gain, averaging factor, drift and gain limit. The base of -40 ppm
    // given below exactly cancels the oscillator, so only the phase is left to pull in.
    struct pll_resume r = {5, 0.0005, 600, 1e-15, 0.0004};
    pll_warm_start(-40e-6, &r);
    double phase = 0.0002;
    ASSERT_TRUE(steer(40e-6, &phase, 600, 4, 1e-6));
    EXPECT_EQ(pll_state.st, 4) << "not before the phase is caught";
    ASSERT_TRUE(steer(40e-6, &phase, 600, 5, 1e-6));
    // Five tightening steps wider than it stood, the frequency as saved.
    const double wider = std::pow(0.9, 5);
    EXPECT_DOUBLE_EQ(pll_state.wa, 0.0005 / wider);
    EXPECT_DOUBLE_EQ(pll_state.mj, 600 * wider);
    EXPECT_DOUBLE_EQ(pll_state.wamin, 0.0004);
    EXPECT_DOUBLE_EQ(pll_state.c, 1e-15);
    // 0.9^5 is 0.59049, so wa resumes at about 0.00085, still below go3, and mj at 354.3.
    // Truncated and stretched by t3 = 4, that makes a delay of 1416 samples.
    EXPECT_EQ(pll_state.dl, 354 * 4);
    EXPECT_EQ(pll_state.b, 0);
    EXPECT_DOUBLE_EQ(pll_base(), -40e-6);
    EXPECT_LT(std::fabs(phase), 1e-6);

    // Saved before the second order ended, only the frequency is taken.
    init_pllmath(evContext{});
    r = {3, 0.001, 20, 0, 0};
    pll_warm_start(-40e-6, &r);
    phase = 0.0002;
    ASSERT_TRUE(steer(40e-6, &phase, 600, 4, 1e-6));
    // The result is ignored because stage 5 must not be reached here.
    steer(40e-6, &phase, 100, 5, 1e-6);
    EXPECT_EQ(pll_state.st, 4);
    // Six steps of 0.9 from 0.1 still leave 0.053; taking over the saved 0.001 would show at once.
    EXPECT_GT(pll_state.wa, 0.05) << "tightened by its own steps only";
}

TEST_F(PllMath, UnlockOnLongOneSidedErrorClampsWamin)
{
    struct pll_state &s = pll_state;
    s.st = 4;
    s.wa = 0.05;
    // At wa = 0.05 the limit is 4000 samples on one side. The delay of 10 is still running, so the
    // unlock does not wait for the tightening decision.
    s.zc = 5000;  // beyond 200 / wa
    s.dl = 10;
    s.mj = 8;
    s.j = 8;
    harness::capture_pll_logs();
    pll_math(0.0);
    std::string err = harness::captured_pll_logs();
    EXPECT_EQ(s.st, 0);
    // Unlocking sets wamin to wa / 0.8 = 0.0625, far over the cap of 1e-4, hence the clamp and its
    // message.
    EXPECT_DOUBLE_EQ(s.wamin, 0.0001);
    EXPECT_NE(err.find("wamin > 1e-4 is bad news, clamping.\n\n"), std::string::npos) << err;
    // The next sample restarts from the initial gain; wamin survives.
    pll_math(0.0);
    EXPECT_EQ(s.st, 1);
    EXPECT_DOUBLE_EQ(s.wa, 0.1);
    EXPECT_DOUBLE_EQ(s.wamin, 0.0001);
}

TEST_F(PllMath, UnlockTestRunsFromStageFourOn)
{
    // A long one-sided error: zc beyond 200 / wa.  Only the tightening
    // stages let go of the lock; the earlier ones keep their stage.
    struct Case {
        int st;
        int after;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 0}};
    for (const Case &c : cases) {
        init_pllmath(evContext{});
        struct pll_state &s = pll_state;
        s.st = c.st;
        s.wa = 0.05;
        s.zc = 5000;
        s.dl = 10;
        s.mj = 8;
        s.j = 8;
        pll_math(0.0);
        EXPECT_EQ(s.st, c.after) << "st " << c.st;
        EXPECT_DOUBLE_EQ(s.wamin, c.after == 0 ? 0.0001 : 0.0) << "st " << c.st;
        // The delay counts down by one whether or not the lock was lost, and at 9 it cannot cause
        // a stage change of its own.
        EXPECT_EQ(s.dl, 9) << "st " << c.st;
    }
}

TEST_F(PllMath, UnlockOnLargeAverageRaisesWaminQuietly)
{
    struct pll_state &s = pll_state;
    s.st = 5;
    s.wa = 5e-5;
    s.dl = 10;
    s.mj = 8;
    s.j = 8;
    // An average of 1 ms against a noise of 1 us unlocks the loop on its own, while zc is still 0.
    s.my = s.lmy = s.ly = 1e-3;
    s.sdy = 1e-6;
    harness::capture_pll_logs();
    pll_math(-1e-3);
    std::string err = harness::captured_pll_logs();
    EXPECT_EQ(s.st, 0);
    // 5e-5 / 0.8 = 6.25e-5 lies below the cap of 1e-4, so it is neither clamped nor reported.
    EXPECT_DOUBLE_EQ(s.wamin, 5e-5 / 0.8);
    EXPECT_EQ(err.find("bad news"), std::string::npos) << err;
}

// The line is written before the sample is processed, so only y is new. The first line therefore
// shows zeros, and the effects of the first sample, such as a = -2e-4 and dl = 9, first appear in
// the second line.
TEST_F(PllMath, LogLineCarriesNewYWithThePreviousFields)
{
    harness::capture_pll_logs();
    pll_math(0.002);
    pll_math(0.001);
    std::string err = harness::captured_pll_logs();
    ASSERT_NE(L_pll, nullptr);
    EXPECT_EQ(err,
              "ST 0 a 0.000000e+00 b 0.000000e+00 c 0.000000e+00 y -2.000000e-03 "
              "z 0.000000e+00 wa 0.000000e+00 wamin 0.000000e+00 dl 0 zc 0 my 0.000000e+00 "
              "j 0 sdy 0.000000\n\n"
              "ST 1 a -2.000000e-04 b 0.000000e+00 c 0.000000e+00 y -1.000000e-03 "
              "z -2.000000e-04 wa 1.000000e-01 wamin 0.000000e+00 dl 9 zc 1 my -2.000000e-03 "
              "j 1 sdy 0.002000\n\n");
}

// ---- hold and reset ----

TEST_F(PllMath, ResetKeepsTheHeldFrequencyUntilTheNextSample)
{
    pll_state.st = 3;
    pll_state.b = 5e-5;
    harness::capture_pll_logs();
    pll_reset();
    std::string err = harness::captured_pll_logs();
    EXPECT_EQ(err, "Explicit PLL reset\n");
    // The reset only marks the loop for a restart. b stays in place, so a hold that comes before
    // the next sample still has a frequency to give.
    EXPECT_EQ(pll_state.st, 0);
    EXPECT_DOUBLE_EQ(pll_poll(), 5e-5);
    pll_math(0.0);
    EXPECT_EQ(pll_state.st, 1);
    EXPECT_EQ(pll_state.b, 0);
}

TEST_F(PllMath, PollExtrapolatesDriftOnlyInThirdOrder)
{
    struct Case {
        int st;
        double expect;
    } cases[] = {{3, 1e-5}, {4, 1e-5}, {5, 1e-5 + 1e-7}};
    for (const Case &c : cases) {
        pll_state.st = c.st;
        pll_state.b = 1e-5;
        pll_state.c = 1e-7;
        EXPECT_DOUBLE_EQ(pll_poll(), c.expect) << "st " << c.st;
        // In stage 5 the hold writes the sum back to b, so each call adds the drift c once more. A
        // second call would not return the same value.
        EXPECT_DOUBLE_EQ(pll_state.b, c.expect) << "st " << c.st;
    }
}

TEST_F(PllMath, DegenerateAveragingFactorStaysFinite)
{
    // With mj0 = 0 the limit of the averaging factor is 0, which must not lead to a division by
    // zero in the averages.
    char *tok[] = {(char *)"mj0", (char *)"0", nullptr};
    FILE *f = fopen("/dev/null", "w");
    ASSERT_EQ(pllmath_cfg(evContext{}, f, nullptr, tok, 0), 0);
    fclose(f);
    // Offsets of 0, 1 and 2 ms in turn keep both the error and its differences moving, so the
    // averages are really exercised.
    for (int i = 0; i < 30; i++) {
        double z = pll_math(0.001 * (i % 3));
        ASSERT_TRUE(std::isfinite(z)) << i;
    }
    EXPECT_TRUE(std::isfinite(pll_state.my));
    EXPECT_TRUE(std::isfinite(pll_state.sdy));
}

// ---- the pllmath command ----

struct CmdResult {
    int rc;
    std::string out;
};

CmdResult run_cmd(std::vector<std::string> words, int flag)
{
    // The pointers refer to the characters of words, which is passed by value: the command gets
    // writable text, and it lives until the call returns. The list ends with a null pointer.
    std::vector<char *> tok;
    for (std::string &w : words)
        tok.push_back(w.data());
    tok.push_back(nullptr);
    harness::MemoryStream out;
    int rc = pllmath_cfg(evContext{}, out.f, nullptr, tok.data(), flag);
    return CmdResult{rc, out.text()};
}

TEST_F(PllMath, ShowListsEveryVariable)
{
    CmdResult r = run_cmd({}, CFG_SHOW);
    EXPECT_EQ(r.rc, 0);
    // The text is compared exactly, tabs and padding included. The live values are all 0 because
    // wa, mj and dl are loaded from wa0, mj0 and dl0 only by the first sample; the tuning values
    // already show their defaults.
    EXPECT_EQ(r.out,
              "st\t          0*\tPLL state\n"
              "a\t 0.0000e+00\t1. order correction\n"
              "b\t 0.0000e+00\t2. order correction\n"
              "c\t 0.0000e+00\t3. order correction\n"
              "z\t 0.0000e+00\tTotal correction\n"
              "wa\t 0.0000e+00\t1. order ratio\n"
              "wb\t 0.0000e+00\t2. order ratio\n"
              "wc\t 0.0000e+00\t3. order ratio\n"
              "j\t          0\tAveraging factor\n"
              "mj\t          0\tMax averaging factor\n"
              "dl\t          0\tDelay timer\n"
              "zc\t          0\tZero Cross timer\n"
              "y\t 0.0000e+00\tPhase error measurement\n"
              "ly\t 0.0000e+00\tLast y\n"
              "my\t 0.0000e+00\tAveraged y\n"
              "lmy\t 0.0000e+00\tLast my\n"
              "dy\t 0.0000e+00\tTwo-sample y difference\n"
              "ddy\t 0.0000e+00\tPrevious dy\n"
              "sdy\t 0.0000e+00\tAverage magnitude of dy\n"
              "ay\t 0.0000e+00\tAvar sigma=1\n"
              "say\t 0.0000e+00\tAveraged ay\n"
              "mj0\t 8.0000e+00*\tInitial mj\n"
              "dl0\t 1.0000e+01*\tInitial dl\n"
              "wa0\t 1.0000e-01*\tInitial wa\n"
              "wamin\t0.0000e+00*\tlimit 1. order ratio\n"
              "be\t 2.0000e+00*\t2. order exponent\n"
              "ce\t 4.0000e+00*\t3. order exponent\n"
              "go3\t 1.0000e-03*\twa threshold for 3. order\n"
              "t3\t 4.0000e+00*\tdl expansion in 3. order mode\n");
}

// wb and wc are derived from wa through the exponents: 0.1^2 = 0.01 and 0.1^4 = 0.0001. Before the
// first sample they read 0.
TEST_F(PllMath, ShowAfterFirstSampleShowsRatios)
{
    pll_math(0.002);
    std::string out = run_cmd({}, CFG_SHOW).out;
    EXPECT_NE(out.find("wa\t 1.0000e-01\t1. order ratio\n"), std::string::npos);
    EXPECT_NE(out.find("wb\t 1.0000e-02\t2. order ratio\n"), std::string::npos);
    EXPECT_NE(out.find("wc\t 1.0000e-04\t3. order ratio\n"), std::string::npos);
    EXPECT_NE(out.find("mj\t          8\tMax averaging factor\n"), std::string::npos);
    EXPECT_NE(out.find("st\t          1*\tPLL state\n"), std::string::npos);
}

// Pairs are handled from left to right, each echoed and stored before the next is read, so an
// error further on leaves the earlier ones in force. Wrong usage returns 1 and prints the usage
// line; a value that is not finite returns -1 and is refused before its echo. 1e999 falls under
// this as it overflows to infinity.
TEST_F(PllMath, SettingPairs)
{
    const std::string usage = "pllmath <var> <value>\n";
    struct Case {
        std::vector<std::string> words;
        int flag;
        int rc;
        std::string out;
        double be, ce, wa0;
        int st;
    } cases[] = {
        {{"be", "3", "ce", "5"}, 0, 0, "<be> <3> 3.000000\n<ce> <5> 5.000000\n", 3, 5, 0.1, 4},
        {{"be", "3", "wa0", "0.2"}, 0, 1,
         "<be> <3> 3.000000\n<wa0> <0.2> 0.200000\n" + usage, 3, 4, 0.1, 4},
        {{"st", "1"}, 0, 1, "<st> <1> 1.000000\n" + usage, 2, 4, 0.1, 4},
        {{"st", "0"}, 0, 0, "<st> <0> 0.000000\n", 2, 4, 0.1, 0},
        {{"be", "3", "ce"}, 0, 1, "<be> <3> 3.000000\n" + usage, 3, 4, 0.1, 4},
        {{"bogus", "1"}, 0, 1, "<bogus> <1> 1.000000\n" + usage, 2, 4, 0.1, 4},
        {{"be", "3"}, CFG_HELP, 1, usage, 2, 4, 0.1, 4},
        {{}, 0, 1, usage, 2, 4, 0.1, 4},
        // The negated form sets like the plain one.
        {{"ce", "6"}, CFG_NEGATE, 0, "<ce> <6> 6.000000\n", 2, 6, 0.1, 4},
        // Not a number, or no finite one: refused, the pairs before stay.
        {{"be", "nan"}, 0, -1, "pllmath: be: \"nan\" is not a finite number\n", 2, 4, 0.1, 4},
        {{"be", "3", "ce", "-inf"}, 0, -1,
         "<be> <3> 3.000000\npllmath: ce: \"-inf\" is not a finite number\n", 3, 4, 0.1, 4},
        {{"st", "NaN"}, 0, -1, "pllmath: st: \"NaN\" is not a finite number\n", 2, 4, 0.1, 4},
        {{"ce", "1e999"}, 0, -1, "pllmath: ce: \"1e999\" is not a finite number\n", 2, 4, 0.1, 4},
    };
    for (const Case &c : cases) {
        init_pllmath(evContext{});
        // A stage other than 0 makes it visible whether setting st took effect: 0 forces a
        // restart, 1 is refused.
        pll_state.st = 4;
        CmdResult r = run_cmd(c.words, c.flag);
        std::string what = c.words.empty() ? "(none)" : c.words[0] + "...";
        EXPECT_EQ(r.rc, c.rc) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_DOUBLE_EQ(pll_state.be, c.be) << what;
        EXPECT_DOUBLE_EQ(pll_state.ce, c.ce) << what;
        EXPECT_DOUBLE_EQ(pll_state.wa0, c.wa0) << what;
        EXPECT_EQ(pll_state.st, c.st) << what;
    }
}

TEST_F(PllMath, EveryTuningNameStores)
{
    CmdResult r = run_cmd({"mj0", "4", "dl0", "3", "go3", "0.01", "t3", "2", "wamin", "1e-5"}, 0);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_DOUBLE_EQ(pll_state.mj0, 4);
    EXPECT_DOUBLE_EQ(pll_state.dl0, 3);
    EXPECT_DOUBLE_EQ(pll_state.go3, 0.01);
    EXPECT_DOUBLE_EQ(pll_state.t3, 2);
    EXPECT_DOUBLE_EQ(pll_state.wamin, 1e-5);
    // The new initial values take effect at the next restart.
    pll_math(0.0);
    EXPECT_DOUBLE_EQ(pll_state.mj, 4);
    // dl0 = 3, less the countdown made by the restarting sample itself.
    EXPECT_EQ(pll_state.dl, 2);
}

TEST_F(PllMath, ForcedRestartTakesEffectAtTheNextSample)
{
    pll_state.st = 4;
    pll_state.wa = 0.01;
    pll_state.b = 3e-5;
    run_cmd({"st", "0"}, 0);
    // Setting st to 0 acts like a reset: the integrated frequency is held until a sample arrives,
    // and only that sample reloads the initial gain.
    EXPECT_DOUBLE_EQ(pll_poll(), 3e-5);
    pll_math(0.0);
    EXPECT_EQ(pll_state.st, 1);
    EXPECT_DOUBLE_EQ(pll_state.wa, 0.1);
    EXPECT_EQ(pll_state.b, 0);
}

TEST_F(PllMath, HugeDelayValuesSaturate)
{
    run_cmd({"dl0", "1e300"}, 0);
    pll_math(0.0);
    // 1e300 does not fit an int, so the delay is held at INT_MAX, and the first sample counts it
    // down by one.
    EXPECT_EQ(pll_state.dl, 2147483646);
    pll_state.dl0 = std::nan(""); // the command refuses it; the arithmetic copes
    // The new dl0 is read only when the loop restarts.
    pll_state.st = 0;
    pll_math(0.0);
    // A delay that is not a number counts as 0: the decision comes at once.
    EXPECT_EQ(pll_state.st, 2);
    EXPECT_EQ(pll_state.dl, 8);

    // A huge negative stretch in third order pins the delay at the limit.
    struct pll_state &s = pll_state;
    run_cmd({"t3", "-1e300"}, 0);
    due_to_tighten(0.0009);
    pll_math(0.0);
    EXPECT_EQ(s.st, 5);
    EXPECT_EQ(s.dl, INT_MIN);
    // A further countdown from INT_MIN must not wrap round to a huge positive delay.
    pll_math(0.0);
    EXPECT_EQ(s.dl, INT_MIN);
}

// ---- what goes to the collectors ----

void command(const std::string &line)
{
    // Runs one configuration line through the real command dispatcher, on the shared context from
    // init_once.
    harness::CommandWords words(line);
    void *slot = nullptr;
    FILE *f = fopen("/dev/null", "w");
    EXPECT_EQ(ConfigCall(nullptr, ctx, f, &slot, words.tok(), 0), 0) << line;
    // The lookups complete on the loop, which ends when nothing is left.
    evMainLoop(ctx);
    fclose(f);
}

template <typename T> T field(const std::string &payload, size_t off)
{
    // Copied bytewise because the offset need not be aligned for T. There is no range check, so
    // callers verify the record length first.
    T v;
    memcpy(&v, payload.data() + off, sizeof v);
    return v;
}

std::string prefix()
{
    // The last byte is left out of the size given to gethostname, so a name that is cut short
    // still ends in a null.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name) + "/";
}

TEST_F(PllMath, RecordCarriesNewYWithThePreviousFields)
{
    // Each record's header carries the time of the clock seam.
    harness::fake_platform().clock_gettime_real = [](struct timespec *ts) {
        *ts = {1797595200, 0};
        return 0;
    };
    // The collectors must exist before the commands below, which need their port numbers.
    harness::UdpCollector records, rrd;
    command("record 127.0.0.1 " + std::to_string(records.port()));
    command("rrrd host 127.0.0.1 port " + std::to_string(rrd.port()));
    pll_math(0.002);
    pll_math(0.001);
    std::string first = records.receive(), second = records.receive();
    ASSERT_EQ(first.size(), 220u);
    ASSERT_EQ(second.size(), 220u);
    // The length is given explicitly because the name is padded with null bytes to 8, at which a
    // plain literal would end.
    EXPECT_EQ(first.substr(4, 8), std::string("PLL\0\0\0\0\0", 8));
    // The header time is big-endian: 0x6b252040 is 1797595200, the second set in the clock
    // function above.
    EXPECT_EQ(first.substr(12, 4), std::string("\x6b\x25\x20\x40", 4)); // 1797595200
    // The payload follows a header of 20 bytes and holds the loop's values in host byte order, so
    // they can be compared exactly.
    std::string p = second.substr(20);
    EXPECT_EQ(field<double>(p, 0), -0.001);    // y: this sample
    EXPECT_EQ(field<int32_t>(p, 140), 1);      // st: before it
    EXPECT_EQ(field<double>(p, 72), -0.0002);  // a: before it
    EXPECT_EQ(field<double>(p, 16), -0.002);   // my: before it
    EXPECT_EQ(field<int32_t>(p, 132), 9);      // dl: before it
    EXPECT_EQ(field<double>(p, 176), 0.1);     // wa0

    std::string u1 = rrd.receive(), u2 = rrd.receive();
    const std::string head = "00 " + prefix() + "pll st:a:b:c:y:z:wa:wamin:dl:zc:my:j:sdy ";
    EXPECT_EQ(u1, head + "N:0:0.000000e+00:0.000000e+00:0.000000e+00:-2.000000e-03:"
                         "0.000000e+00:0.000000e+00:0.000000e+00:0:0:0.000000e+00:0:"
                         "0.000000e+00");
    EXPECT_EQ(u2, head + "N:1:-2.000000e-04:0.000000e+00:0.000000e+00:-1.000000e-03:"
                         "-2.000000e-04:1.000000e-01:0.000000e+00:9:1:-2.000000e-03:1:"
                         "2.000000e-03");
    pll_state.st = 5;
    pll_state.b = 1e-5;
    pll_state.c = 2e-7;
    pll_poll();
    // A hold has no sample, so only st, b and c are known and the rest are sent as U for unknown.
    // b goes out as 1.0e-05, before the drift of 2e-7 is added to it.
    EXPECT_EQ(rrd.receive(), head + "N:5:U:1.000000e-05:2.000000e-07:U:U:U:U:U:U:U:U:U");
    // The context outlives this test, so both outputs are removed before the collectors go away.
    command("no record");
    command("no rrrd");
}

} // namespace
