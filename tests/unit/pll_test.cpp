// The kernel clock interface against a fake platform: what goes to
// ntp_adjtime and clock_settime, the dither accumulator, the dry-run option
// and the failure paths.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/timex.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../main/internal.h"
#include "pll_logs.h"
#include "fake_platform.h"
#include "platform.h"
#include "simclock.h"
#include "simplatform.h"

namespace {

// These tests replace the kernel's clock calls with functions that record each request in one
// shared object and return results chosen by the test. The fixture starts the log channels and the
// loop, empties that object and then installs the functions, so a test sees just its own writes.
// Tests call the clock interface with a frequency, a step or a phase sample, then compare the
// recorded requests, the step counter and the captured log text. The last test swaps in a
// simulated clock instead and closes the loop around it.
struct Fake {
    std::vector<struct timex> written;
    int adjtime_ret = TIME_OK;
    int adjtime_errno = 0;
    struct timespec now{1000, 100000000};
    int gettime_ret = 0;
    int gettime_errno = 0;
    std::vector<struct timespec> set;
    int settime_ret = 0;
    int settime_errno = 0;
} fake;

int fake_adjtime(struct timex *tx)
{
    // The copy is taken before the fields below are filled in, so tests see what the caller asked
    // for and not what the kernel answered.
    fake.written.push_back(*tx);
    // Fill what a kernel hands back, so the dump shows known values.
    tx->maxerror = 16000;
    tx->esterror = 12;
    tx->constant = 2;
    tx->precision = 1;
    tx->tolerance = 32768000;
    // errno changes only on failure, as with the real call; a clock state such as TIME_ERROR is a
    // non-negative return and leaves it alone.
    if (fake.adjtime_ret < 0)
        errno = fake.adjtime_errno;
    return fake.adjtime_ret;
}

int fake_gettime(struct timespec *ts)
{
    // On failure *ts stays untouched, so a caller that ignored the return value would work with
    // its own stale time.
    if (fake.gettime_ret < 0) {
        errno = fake.gettime_errno;
        return fake.gettime_ret;
    }
    *ts = fake.now;
    return 0;
}

int fake_settime(const struct timespec *ts)
{
    // The request is recorded even when the call is set to fail, so an empty list means that no
    // attempt was made at all.
    fake.set.push_back(*ts);
    if (fake.settime_ret < 0)
        errno = fake.settime_errno;
    return fake.settime_ret;
}

void use_fake_kernel()
{
    harness::FakePlatform &p = harness::fake_platform();
    p.clock_gettime_real = fake_gettime;
    p.clock_settime_real = fake_settime;
    p.ntp_adjtime = fake_adjtime;
}

void init_once()
{
    // Runs before each test, because TearDown finishes the subsystems again. A failing ASSERT here
    // leaves only this function, not SetUp.
    evContext ctx{};
    init_config(ctx);
    init_log(ctx);
    init_pll(ctx);
    ASSERT_NE(Linfo, nullptr);
    ASSERT_NE(Lwarn, nullptr);
    ASSERT_NE(L_pll, nullptr);
}

class Pll : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_once();
        harness::set_pll_log_flags(0);
        // Reset after the start-up above, so that records, return codes and errno values from an
        // earlier test cannot reach this one.
        fake = Fake{};
        use_fake_kernel();
        init_pllmath(evContext{});
        Dopt = 0;
        // The step counter is a global that tests compare with absolute counts, so it has to start
        // from 0.
        clock_step = 0;
    }
    void TearDown() override
    {
        fini_subsystems(evContext{});
        Dopt = 0;
    }
    // Frequency of the latest write in kernel units of 2^-16 ppm, so 1 ppm reads 65536; -1 when
    // nothing was written.
    long last_freq() const { return fake.written.empty() ? -1 : long(fake.written.back().freq); }
};

TEST_F(Pll, KernFreqEnablesTheKernelPllAndCancelsPhase)
{
    kern_freq(-0.0002);
    ASSERT_EQ(fake.written.size(), 1u);
    const struct timex &tx = fake.written[0];
    // The mode bits select offset, frequency, status and nanosecond units in one call. Writing
    // offset 0 together with STA_PLL drops any phase correction the kernel still has under way.
    EXPECT_EQ(tx.modes, 0x2013u);
    EXPECT_EQ(tx.status, STA_PLL);
    EXPECT_EQ(tx.offset, 0);
    // -200 ppm times 65536 units per ppm.
    EXPECT_EQ(tx.freq, -13107200);
}

// The daemon's end (fini_subsystems, as on SIGTERM) writes nothing to the
// kernel: the frequency stays as last written, never reset to 0.
TEST_F(Pll, FinishingLeavesTheKernelFrequencyAsLastWritten)
{
    kern_freq(-0.0002);
    pllnone();
    // Counted after pllnone, which writes the held frequency itself. TearDown calls
    // fini_subsystems a second time, so finishing twice has to work.
    const size_t written = fake.written.size();
    fini_subsystems(evContext{});
    EXPECT_EQ(fake.written.size(), written);
    EXPECT_TRUE(fake.set.empty()) << "no step either";
}

// Halves round away from zero (2.5 gives 3, -0.5 gives -1), and the limit of 500 ppm is 500 *
// 65536 = 32768000 units. Infinity is clamped like any other large value, unlike NaN.
TEST_F(Pll, KernFreqRoundsAndClamps)
{
    struct Case {
        double f;
        long units;
    } cases[] = {
        {0.0006, 32768000},      {-0.0006, -32768000},   {500e-6, 32768000},
        {0.5 / SCALED_PPM, 1},      {-0.5 / SCALED_PPM, -1},   {2.5 / SCALED_PPM, 3},
        {0.49 / SCALED_PPM, 0},     {1e-6, 65536},          {INFINITY, 32768000},
    };
    for (const Case &c : cases) {
        // Starting over keeps the rounding remainder of one case from being added to the next.
        fini_pll(evContext{});
        init_pll(evContext{});
        kern_freq(c.f);
        EXPECT_EQ(last_freq(), c.units) << "f " << c.f;
    }
}

// 600 ppm is 100 ppm over the limit. If that excess of 6553600 units were kept as a remainder, the
// following request for 0 would write a frequency other than 0.
TEST_F(Pll, ClampLeavesNoRemainder)
{
    kern_freq(0.0006);
    EXPECT_EQ(last_freq(), 32768000);
    kern_freq(0.0);
    EXPECT_EQ(last_freq(), 0);
    kern_freq(-0.0006);
    EXPECT_EQ(last_freq(), -32768000);
    kern_freq(0.0);
    EXPECT_EQ(last_freq(), 0);
}

// 1e-12 is 0.065536 units, too little to write. The fractions add up until the eighth call reaches
// 0.524, which rounds to 1 and leaves -0.476 to work off.
TEST_F(Pll, FineFrequenciesAreDithered)
{
    std::vector<long> got;
    for (int i = 0; i < 10; i++) {
        kern_freq(1e-12);
        got.push_back(last_freq());
    }
    EXPECT_EQ(got, (std::vector<long>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    long sum = 0;
    for (int i = 0; i < 9990; i++) {
        kern_freq(1e-12);
        sum += last_freq();
    }
    // The first ten calls, collected in the vector above, contributed a single unit.
    sum += 1;
    // 10000 calls of 0.065536 units each: the remainder stays within half a unit.
    EXPECT_NEAR(double(sum), 655.36, 0.5);
}

// A NaN added to the dither remainder would spoil every later sum. The exact 65536 after it shows
// that the remainder was left alone.
TEST_F(Pll, NotANumberIsNotWritten)
{
    kern_freq(1e-6);
    harness::capture_pll_logs();
    kern_freq(NAN);
    std::string err = harness::captured_pll_logs();
    EXPECT_EQ(fake.written.size(), 1u);
    EXPECT_NE(err.find("not a number"), std::string::npos) << err;
    kern_freq(1e-6);
    EXPECT_EQ(last_freq(), 65536);
}

// Only a negative return is a failure. TIME_ERROR reports an unsynchronised clock, a normal state
// for this daemon to meet, so it draws no warning.
TEST_F(Pll, KernelRefusalIsLoggedClockStateIsNot)
{
    struct Case {
        int ret;
        int err;
        bool warned;
    } cases[] = {{-1, EPERM, true}, {TIME_ERROR, 0, false}, {TIME_OK, 0, false}};
    for (const Case &c : cases) {
        fake.adjtime_ret = c.ret;
        fake.adjtime_errno = c.err;
        harness::capture_pll_logs();
        kern_freq(1e-6);
        std::string err = harness::captured_pll_logs();
        bool warned = err.find("ntp_adjtime(): Operation not permitted\n") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << "ret " << c.ret << ": " << err;
    }
    EXPECT_EQ(fake.written.size(), 3u);
}

TEST_F(Pll, DumpShowsTheStructureAsReturned)
{
    ASSERT_NE(L_pll, nullptr);
    harness::capture_pll_logs();
    kern_freq(1e-6);
    std::string err = harness::captured_pll_logs();
    // maxerror and the fields after it are the values filled in by fake_adjtime, so the dump is
    // made after the call. The frequency is converted back from 65536 units to 1e-06.
    EXPECT_EQ(err, "modes 2013 status 1 offset 0 freq 1.000e-06 maxerror 16000 esterror 12 "
                   "constant 2 prec 1 tol 32768000\n");
}

// A positive argument means the clock is ahead, so it is subtracted and the log shows the opposite
// sign: 1000.1 s less 0.25 s is 999.85 s. The cases cover borrow and carry between the seconds and
// nanoseconds, and a step of 0, which still sets the clock and counts.
TEST_F(Pll, StepMovesTheClockByTheCorrection)
{
    struct Case {
        double d;
        struct timespec now, expect;
        const char *log;
    } cases[] = {
        {0.25, {1000, 100000000}, {999, 850000000}, "PLL step -0.250000000\n"},
        {-2.5, {1000, 600000000}, {1003, 100000000}, "PLL step 2.500000000\n"},
        {3.000000001, {1000, 0}, {996, 999999999}, "PLL step -3.000000001\n"},
        // 1.000000002 less its second lies a hair below 2 ns: the step still has 2.
        {1.000000002, {1000, 0}, {998, 999999998}, "PLL step -1.000000002\n"},
        {0.0, {1000, 5}, {1000, 5}, "PLL step -0.000000000\n"},
    };
    int steps = 0;
    for (const Case &c : cases) {
        fake.set.clear();
        fake.now = c.now;
        harness::capture_pll_logs();
        pllstep(c.d);
        std::string err = harness::captured_pll_logs();
        ASSERT_EQ(fake.set.size(), 1u) << c.d;
        EXPECT_EQ(fake.set[0].tv_sec, c.expect.tv_sec) << c.d;
        EXPECT_EQ(fake.set[0].tv_nsec, c.expect.tv_nsec) << c.d;
        EXPECT_EQ(err, c.log) << c.d;
        EXPECT_EQ(clock_step, ++steps);
    }
}

TEST_F(Pll, FailedStepStillCounts)
{
    fake.settime_ret = -1;
    fake.settime_errno = EPERM;
    harness::capture_pll_logs();
    pllstep(1.0);
    std::string err = harness::captured_pll_logs();
    EXPECT_EQ(clock_step, 1);
    EXPECT_NE(err.find("clock_settime(): Operation not permitted\n"), std::string::npos) << err;
}

TEST_F(Pll, UnreadableClockIsNotSetButTheStepCounts)
{
    // The step is logged before the clock is read, so both lines appear, in this order, although
    // nothing is set.
    fake.gettime_ret = -1;
    fake.gettime_errno = EINVAL;
    harness::capture_pll_logs();
    pllstep(0.5);
    std::string err = harness::captured_pll_logs();
    EXPECT_TRUE(fake.set.empty());
    EXPECT_EQ(clock_step, 1);
    EXPECT_EQ(err, "PLL step -0.500000000\nclock_gettime(): Invalid argument\n");
}

// The new time is computed in whole seconds, which these values cannot give. Each attempt still
// counts as a step. -2e15 is finite yet refused too, with a line that says so.
TEST_F(Pll, UnrepresentableStepIsNotApplied)
{
    for (double d : {double(NAN), double(INFINITY), 1e300}) {
        pllstep(d);
        EXPECT_TRUE(fake.set.empty()) << d;
    }
    EXPECT_EQ(clock_step, 3);
    harness::capture_pll_logs();
    pllstep(-2e15);
    std::string err = harness::captured_pll_logs();
    EXPECT_TRUE(fake.set.empty());
    EXPECT_EQ(err, "PLL step 2000000000000000.000000000\n"
                   "PLL step 2000000000000000.000000000 out of range, clock not set\n");
}

// Unlike a failed step, a dry-run step leaves clock_step at 0, and neither the step line nor the
// structure dump is logged.
TEST_F(Pll, DryRunTouchesNothing)
{
    Dopt = 1;
    harness::capture_pll_logs();
    kern_freq(1e-6);
    pllstep(0.25);
    pll(0.002);
    pllnone();
    std::string err = harness::captured_pll_logs();
    EXPECT_TRUE(fake.written.empty());
    EXPECT_TRUE(fake.set.empty());
    EXPECT_EQ(clock_step, 0);
    EXPECT_EQ(err.find("PLL step"), std::string::npos) << err;
    EXPECT_EQ(err.find("modes"), std::string::npos) << err;
}

TEST_F(Pll, SampleAndHoldWriteTheLoopOutput)
{
    // The first-order gain of 0.1 turns 0.002 into -0.0002. The hold below drops this phase term
    // and keeps only the integrated frequency.
    pll(0.002);  // 2 ms ahead: slow down by 200 ppm
    EXPECT_EQ(last_freq(), -13107200);
    pllnone();   // nothing integrated yet: hold 0
    EXPECT_EQ(last_freq(), 0);
}

// The signs of the loop, the kernel interface and the simulated clock agree:
// a clock running 20 ppm fast, measured with 100 us of noise, is pulled in
// and its frequency error cancelled.
TEST_F(Pll, LoopPullsInASimulatedClock)
{
    // From here kern_freq acts on the simulated clock and the recorder sees nothing.
    platform_use(&sim_platform);
    simclock_set_timebase(nullptr);
    struct simclock_config cfg{};
    cfg.start = {1700000000, 0};
    cfg.offset = 0.003;
    cfg.freq = 20e-6;
    simclock_init(&cfg);
    std::mt19937 noise(1);
    for (int i = 0; i < 3000; i++) {
        // Uniform noise of 350 us full width has a standard deviation of 350 / sqrt(12), about 101
        // us. The fixed seed makes the run repeatable.
        double n = (double(noise()) / 4294967296.0 - 0.5) * 350e-6;
        pll(simclock_offset() + n);
        simclock_advance(1.0);
    }
    EXPECT_LT(std::fabs(simclock_offset()), 5e-5);
    EXPECT_NEAR(simclock_kernel_freq(), -20e-6, 2e-6);
    // Stage 4 is where the gain starts to tighten from its initial 0.1.
    EXPECT_GE(pll_state.st, 4);
    EXPECT_LT(pll_state.wa, 0.01);  // the gain was tightened
}

} // namespace
