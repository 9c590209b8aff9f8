// The sampling timer of an instance, run in simulated time against a
// scripted pulse input: when it samples, how it classifies and filters
// pulses, what it hands the decoder and the source.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "evsim.h"
#include "../../main/internal.h"
#include "command_words.h"
#include "dcf77_minutes.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

using namespace dcf77mod;

constexpr int FAKE_FD = 900;
// Pulse widths of a receiver: a little over 100 and 200 ms.
constexpr double ZERO = 0.102, ONE = 0.202;
constexpr char DEVICE[] = "/dev/dcf77test";
// The system clock reads this UTC second (a whole minute) when a test starts.
const time_t BASE = dcf77test::utc(2026, 12, 18, 12, 0, 0);

struct pulse {
    double start, width;  // system-clock seconds since BASE
    double visible = -1;  // when the kernel shows it; default: as it happens
};

struct timespec sim_start;
std::vector<pulse> pulses;
std::vector<double> fetches;  // when the timer looked, seconds since BASE
pps_params_t params;

double elapsed()
{
    struct timespec e = evSubTime(evNowTime(), sim_start);
    return e.tv_sec + e.tv_nsec * 1e-9;
}

// A step of the system clock: `step_by` seconds from `step_at` on (both
// in seconds of the test's run).
double step_at, step_by;

double stepped(double t) { return t >= step_at ? t + step_by : t; }

struct timespec system_time(double since_base)
{
    return evAddTime(evConsTime(BASE, 0), evSecTime(since_base));
}

int fake_gettime(struct timespec *ts)
{
    *ts = system_time(stepped(elapsed()));
    return 0;
}

int fake_fetch(pps_handle_t h, int, pps_info_t *info, const struct timespec *)
{
    if (h != FAKE_FD) {
        errno = EBADF;
        return -1;
    }
    double now = elapsed();
    fetches.push_back(now);
    *info = {};
    for (size_t i = 0; i < pulses.size(); i++) {
        const pulse &p = pulses[i];
        double seen = p.visible >= 0 ? p.visible : p.start;
        if (seen <= now) {
            info->assert_sequence = i + 1;
            info->assert_timestamp = system_time(stepped(p.start));
        }
        if ((p.visible >= 0 ? p.visible : p.start + p.width) <= now) {
            info->clear_sequence = i + 1;
            info->clear_timestamp = system_time(stepped(p.start + p.width));
        }
    }
    return 0;
}

// The system clock and one pulse input that can capture both flanks.
void use_fake_platform()
{
    harness::FakePlatform &p = harness::fake_platform();
    p.clock_gettime_real = fake_gettime;
    p.pps_open = [](const char *path, int) { return strcmp(path, DEVICE) == 0 ? FAKE_FD : (errno = ENOENT, -1); };
    p.pps_close = [](int) { return 0; };
    p.pps_create = [](int fd, pps_handle_t *h) { return *h = fd, 0; };
    p.pps_destroy = [](pps_handle_t) { return 0; };
    p.pps_getcap = [](pps_handle_t, int *mode) { return *mode = PPS_CAPTUREBOTH | PPS_TSFMT_TSPEC, 0; };
    p.pps_getparams = [](pps_handle_t, pps_params_t *pp) { return *pp = params, 0; };
    p.pps_setparams = [](pps_handle_t, const pps_params_t *pp) { return params = *pp, 0; };
    p.pps_fetch = fake_fetch;
}

class Dcf77Pulses : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!evSimActive())
            evSimEnable(evConsTime(5000, 0));
    }

    void SetUp() override
    {
        init_config(evContext{});
        init_log(evContext{});
        use_fake_platform();
        pulses.clear();
        fetches.clear();
        step_at = 1e9;
        step_by = 0;
        params = {};
        ASSERT_EQ(evCreate(&ctx_), 0);
        dcf77_init(ctx_);
        sim_start = evNowTime();
    }

    void TearDown() override
    {
        if (capturing_)
            testing::internal::GetCapturedStdout();
        fini_subsystems(ctx_);
        evDestroy(ctx_);
    }

    // A new instance on the scripted device.
    struct dcf77 *instance()
    {
        harness::MemoryStream out;
        harness::CommandWords w(std::string("dcf77 0 pps device ") + DEVICE);
        EXPECT_EQ(ConfigCall(nullptr, ctx_, out.f, nullptr, w.tok(), 0), 0);
        EXPECT_EQ(out.text(), "");
        return dcf77_instance(ctx_, 0, 0);
    }

    void run_until(double seconds)
    {
        ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(sim_start, evSecTime(seconds))), 0);
    }

    void capture(struct logh *h)
    {
        h->flags = LOG_F_ENABLE | LOG_F_STDOUT;
        if (!capturing_)
            testing::internal::CaptureStdout();
        capturing_ = true;
    }

    std::string captured()
    {
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

    // Whether the timer looked at `when` (within a microsecond).
    static bool looked_at(double when)
    {
        for (double f : fetches)
            if (std::fabs(f - when) < 1e-6)
                return true;
        return false;
    }

    // A transmitter's pulses from second `first` to `last` after BASE, each
    // `phase` s after that second; from a phase of one half on, an edge
    // marks the following second, and carries that second's bit.
    static void timegram_pulses(int first, int last, double phase)
    {
        for (int k = first; k <= last; k++) {
            time_t marked = BASE + k + (phase >= 0.5 ? 1 : 0);
            int bit = dcf77test::sent_bit(marked);
            if (bit != 0)
                pulses.push_back({k + phase, bit > 0 ? ONE : ZERO});
        }
    }

    static unsigned total(const unsigned *h, int n) { return std::accumulate(h, h + n, 0u); }

    evContext ctx_;
    bool capturing_ = false;
};

TEST_F(Dcf77Pulses, ClassesByWidth)
{
    struct dcf77 ip = defaults;
    EXPECT_EQ(dcf77_class(&ip, 0.0699), -2);
    EXPECT_EQ(dcf77_class(&ip, 0.07), -1);
    EXPECT_EQ(dcf77_class(&ip, 0.1), -1);
    EXPECT_EQ(dcf77_class(&ip, 0.14), 0) << "upper bounds are exclusive";
    EXPECT_EQ(dcf77_class(&ip, 0.15), 0);
    EXPECT_EQ(dcf77_class(&ip, 0.165), 1);
    EXPECT_EQ(dcf77_class(&ip, 0.2), 1);
    EXPECT_EQ(dcf77_class(&ip, 0.25), 2);
    EXPECT_EQ(dcf77_width_bin(0.1), 20);
    EXPECT_EQ(dcf77_width_bin(0.3499), 69);
    EXPECT_EQ(dcf77_width_bin(0.35), 70);
    EXPECT_EQ(dcf77_width_bin(1e9), 70);
    EXPECT_EQ(dcf77_interval_bin(2.03), 2);
    EXPECT_EQ(dcf77_interval_bin(59.4), 59);
    EXPECT_EQ(dcf77_interval_bin(59.6), 60);
    EXPECT_EQ(dcf77_interval_bin(1e12), 60);
    EXPECT_EQ(dcf77_interval_bin(-0.2), -1) << "a negative interval has no bin";
}

// Zero bits are taken at the first instant (0.145 s after the leading edge),
// one bits at the second (0.255 s); the second is used only when the first
// found nothing.
TEST_F(Dcf77Pulses, SamplesAtTheTwoInstants)
{
    timegram_pulses(1, 30, 0.3);
    pulses[19].width = 0.15;  // second 20: neither bit
    struct dcf77 *ip = instance();
    run_until(30.9);
    // Hunting every 90 ms until the first pulse is taken at 1.44 s.
    EXPECT_TRUE(looked_at(1.35));
    EXPECT_TRUE(looked_at(1.44));
    unsigned ones = 0;
    for (int k = 2; k <= 30; k++) {
        EXPECT_TRUE(looked_at(k + 0.445)) << k;
        bool long_pulse = pulses[k - 1].width > 0.145;
        EXPECT_EQ(looked_at(k + 0.555), long_pulse) << k;
        ones += pulses[k - 1].width == ONE;
    }
    ASSERT_GE(ones, 3u) << "the timegram has one bits in seconds 2-30";
    EXPECT_EQ(ip->noise, 1) << "the 150 ms pulse";
    EXPECT_EQ(ip->missing, 1) << "its second is filled in";
    EXPECT_EQ(ip->dwhist[40], ones);
    EXPECT_EQ(ip->dwhist[20], 30u - 1 - ones);
    EXPECT_EQ(total(ip->dwhist, DWHIST_BINS), 30u);
    EXPECT_EQ(ip->dthist[1], 29u);
    EXPECT_EQ(ip->dthist[2], 1u);
    for (int k = 1; k <= 30; k++) {
        int want = k == 20 ? 0 : pulses[k - 1].width == ONE ? 1 : -1;
        EXPECT_EQ(ip->shiftreg[k], want) << k;
    }
    EXPECT_EQ(ip->lasti, 30);
}

// Widths exactly on a bound, as the kernel stamps them in nanoseconds: the
// class and the histogram bin are those of the bound, whatever the
// conversion of the stamps to binary fractions leaves over.
TEST_F(Dcf77Pulses, WidthsOnABoundAreClassifiedByTheBound)
{
    const struct {
        double width;
        int bin;     // of dwhist
        bool taken;  // a bit for the decoder
    } rows[] = {
        {0.1, 20, true}, {0.2, 40, true},     // exact zero and one bits
        {0.14, 28, false}, {0.25, 50, false}, // upper bounds are exclusive
        {0.07, 14, true}, {0.165, 33, true},  // lower bounds are inclusive
    };
    for (int k = 0; k < 30; k++)
        pulses.push_back({k + 1 + 0.3 + (k % 5) * 0.000913, rows[k % std::size(rows)].width});
    struct dcf77 *ip = instance();
    run_until(30.9);
    unsigned want[DWHIST_BINS] = {};
    int rejected = 0;
    for (int k = 0; k < 30; k++) {
        want[rows[k % std::size(rows)].bin]++;
        rejected += !rows[k % std::size(rows)].taken;
    }
    for (int b = 0; b < DWHIST_BINS; b++)
        EXPECT_EQ(ip->dwhist[b], want[b]) << "bin " << b;
    EXPECT_EQ(ip->noise, rejected);
}

TEST_F(Dcf77Pulses, IntervalFilter)
{
    pulses = {{1.3, ZERO}, {2.3, ZERO},
              {3.33, ZERO},   // 1.03 s after the last good one: 3 % off
              {4.33, ZERO},   // 2.03 s: 1.5 % off, accepted
              {14.73, ZERO},  // 10.4 s: no jitter test at max_gap or more
              {15.73, ZERO},
              {15.73, ZERO, 16.8}};  // shown late with the same leading edge: 0 s
    struct dcf77 *ip = instance();
    capture(l_filter);
    run_until(17.9);
    std::string log = captured();
    EXPECT_NE(log.find("Reject (-1) i 1 dw 0.102000 dt 1.030000 last "), std::string::npos) << log;
    EXPECT_NE(log.find("Reject (-1) i 0 dw 0.102000 dt 0.000000 last "), std::string::npos) << log;
    EXPECT_EQ(ip->noise, 2);
    EXPECT_EQ(ip->dthist[1], 4u) << "the first pulse counts as 1 s";
    EXPECT_EQ(ip->dthist[2], 1u);
    EXPECT_EQ(ip->dthist[10], 1u);
    // 14.73 belongs to second 15; the seconds without a good pulse are 0.
    for (int s : {1, 2, 4, 15, 16})
        EXPECT_EQ(ip->shiftreg[s], -1) << s;
    for (int s : {3, 5, 9, 14})
        EXPECT_EQ(ip->shiftreg[s], 0) << s;
    EXPECT_EQ(ip->missing, 1 + 10);
    // The phase of 15.73, less the receiver delay, went to the source.
    EXPECT_NEAR(ip->sid->last_delta, -0.27 - 0.048, 1e-6);
    EXPECT_EQ(ip->sid->state, static_cast<uint32_t>(SRC_FRACTION));
}

// The minute mark has no pulse: the pulse after it, 2 s on, fills it in.
// Edges at x.6 s belong to second x + 1.
TEST_F(Dcf77Pulses, MinuteMarkFilledInAsZero)
{
    timegram_pulses(1, 60, 0.6);  // no pulse at 58.6: second 59
    struct dcf77 *ip = instance();
    run_until(58.9);
    EXPECT_EQ(ip->lasti, 58);
    EXPECT_EQ(ip->missing, 0);
    EXPECT_NEAR(ip->sid->last_delta, -0.4 - 0.048, 1e-6);
    run_until(61.9);
    EXPECT_EQ(ip->shiftreg[59], 0);
    EXPECT_EQ(ip->shiftreg[0], -1);
    EXPECT_EQ(ip->shiftreg[1], -1);
    EXPECT_EQ(ip->shiftreg[20], 1) << "the start bit";
    EXPECT_EQ(ip->missing, 1);
    EXPECT_EQ(ip->dthist[2], 1u);
    EXPECT_EQ(ip->noise, 0);
}

TEST_F(Dcf77Pulses, LossOfSignalRestarts)
{
    pulses = {{1.3, ZERO}, {2.3, ZERO}, {70.3, ZERO}, {71.3, ZERO},
              {50.3, ZERO, 72.9}};  // shown late, stamped before the last good pulse
    struct dcf77 *ip = instance();
    capture(l_msg);
    run_until(70.9);
    EXPECT_EQ(ip->lasti, -1);
    EXPECT_EQ(ip->dthist[60], 1u) << "68 s";
    run_until(71.9);
    EXPECT_EQ(ip->lasti, 71 % 60) << "a restart takes the next pulse as the first";
    unsigned counted = total(ip->dthist, DTHIST_BINS);
    run_until(73.9);
    std::string log = captured();
    EXPECT_NE(log.find(" loss of signal dt=68.000000\n"), std::string::npos);
    EXPECT_NE(log.find(" loss of signal dt=-21.000000\n"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(total(ip->dthist, DTHIST_BINS), counted) << "a negative interval touches no bin";
    EXPECT_EQ(ip->lasti, -1);
}

TEST_F(Dcf77Pulses, NoPulsesTimesOut)
{
    struct dcf77 *ip = instance();
    ip->timeout = 5;
    capture(l_msg);
    run_until(12.5);
    std::string log = captured();
    size_t first = log.find(" No luck, try again t 6\n");
    ASSERT_NE(first, std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find(" No luck, try again t 6\n", first + 1), std::string::npos) << "and again";
    EXPECT_EQ(ip->state, DCF_SEARCH);
}

// A clock slewed across the half second: the pulses' nearest second jumps
// by two while they come one a second.  The slots move with them, so no
// second is filled in and the bits stay one a slot.
TEST_F(Dcf77Pulses, PhaseAcrossTheHalfSecondKeepsOneSlotASecond)
{
    for (int k = 1; k <= 20; k++)
        pulses.push_back({k + 0.4 + 0.01 * k, ZERO});
    struct dcf77 *ip = instance();
    run_until(21.9);
    EXPECT_EQ(ip->noise, 0);
    EXPECT_EQ(ip->missing, 0);
    EXPECT_EQ(ip->lasti, 21) << "20.6 is nearest to 21";
    EXPECT_EQ(ip->shiftreg[1], 0);
    for (int s = 2; s <= 21; s++)
        EXPECT_EQ(ip->shiftreg[s], -1) << s;
}

// The daemon steps the clock by 2 s: the slots move with it, the bits of
// the seconds before stay, and the next pulse is taken 2 s on.  (The
// pulse pending at the step is dropped: it may be stamped before it.)
TEST_F(Dcf77Pulses, OwnClockStepMovesTheSlots)
{
    for (int k = 1; k <= 6; k++)
        pulses.push_back({k + 0.3, ZERO});
    struct dcf77 *ip = instance();
    run_until(3.9);
    EXPECT_EQ(ip->lasti, 3);
    step_at = 3.95;
    step_by = 2;
    clock_step++;
    clock_stepped += 2;
    run_until(5.9);
    EXPECT_EQ(ip->clock_step, clock_step);
    EXPECT_EQ(ip->state, DCF_SEARCH);
    EXPECT_EQ(ip->lasti, 7) << "the pulse at 5.3 is stamped 7.3";
    for (int s : {3, 4, 5, 7})
        EXPECT_EQ(ip->shiftreg[s], -1) << s;
    EXPECT_EQ(ip->shiftreg[6], 0) << "the pulse pending at the step";
    EXPECT_EQ(ip->missing, 1);
    EXPECT_EQ(ip->noise, 0);
    clock_stepped -= 2;
}

// A step the daemon attempted but that did not move the clock changes
// nothing; an instance that never saw the step counter restarts once.
TEST_F(Dcf77Pulses, StepThatDidNotMoveTheClockChangesNothing)
{
    for (int k = 1; k <= 5; k++)
        pulses.push_back({k + 0.3, ZERO});
    struct dcf77 *ip = instance();
    run_until(3.9);
    clock_step++;
    run_until(5.9);
    EXPECT_EQ(ip->clock_step, clock_step);
    EXPECT_EQ(ip->lasti, 5);
    for (int s = 1; s <= 5; s++)
        EXPECT_EQ(ip->shiftreg[s], -1) << s;
    EXPECT_EQ(ip->missing, 0);
}

} // namespace
