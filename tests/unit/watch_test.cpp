// Status LEDs: the control strings of each second for every clock state and
// PLL stage, pll_locked, the minute flash, the LED class fallback, missing
// devices, and the timer's alignment to the UTC second.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "evsim.h"
#include "../../main/internal.h"
#include "harness.h"
#include "fake_platform.h"

namespace {

// Runs the LED code against a temporary directory whose plain files take the place of device nodes
// and LED class attributes, so what a LED was told can be read back as text. Most tests set the
// clock state, the selected source and the PLL stage, call the timer function once by hand and
// compare the strings it added; one lets the event loop fire the timer. UTC is simulated monotonic
// time plus an offset, so a test can jump to any second and still have time advance with the loop.
// Files must exist before init_watch, which opens them.
int64_t utc_offset_ns; // UTC minus simulated monotonic time

int64_t mono_ns()
{
    struct timespec e = evSimElapsed();
    return e.tv_sec * NS_PER_SEC + e.tv_nsec;
}

int fake_gettime(struct timespec *ts)
{
    int64_t ns = mono_ns() + utc_offset_ns;
    ts->tv_sec = ns / NS_PER_SEC;
    ts->tv_nsec = ns % NS_PER_SEC;
    return 0;
}

void use_fake_clock() { harness::use_fake_clock(fake_gettime); }

// Fixes the offset so that UTC reads utc_ns at this moment; from then on it moves with simulated
// time.
void set_utc(int64_t utc_ns) { utc_offset_ns = utc_ns - mono_ns(); }

// 2026-12-18 12:00:00 UTC is a multiple of 60 s.
constexpr int64_t NOON = 1797595200LL;
// The minute flash cases count seconds from NOON and need it to start a minute.
static_assert(NOON % 60 == 0);

// The order ties three things together: the enum below indexes this array, and both follow the
// order in which init_watch opens its devices.
const char *const names[] = {"gpio21", "gpio6", "gpio7", "gpio8", "gpio5"};
enum { RUN, SRC, LOCK, TIME, SEC };

class Watch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Simulated time is switched on once and runs on through the tests of this suite. That
        // does no harm, since set_utc works relative to the present moment.
        if (!evSimActive())
            evSimEnable(evConsTime(100, 0));
    }
    // Every test starts the parts it uses, for TearDown finishes them all:
    // the warnings of a later test need a log tree of their own.
    void SetUp() override
    {
        init_config(evContext{});
        init_log(evContext{});
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // string literal.
        char tmpl[] = "/tmp/horlo-led-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dev_ = dir_ + "/dev";
        sys_ = dir_ + "/sys";
        mkdir(dev_.c_str(), 0755);
        mkdir(sys_.c_str(), 0755);
        use_fake_clock();
        // 13:00:00.9 rounds to 13:00:01, which is not a full minute, so tests that leave the time
        // alone see the ordinary second flash.
        set_utc((NOON + 3600) * NS_PER_SEC + 900000000LL);
        ASSERT_EQ(evCreate(&ctx_), 0);
        clk_state = NOSRC;
        selsrc = nullptr;
        pll_state.st = 0;
        pll_locked = 0;
    }
    void TearDown() override
    {
        // The subsystems are finished while the event context they were started on still exists;
        // the files go last.
        fini_subsystems(ctx_);
        evDestroy(ctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void make_nodes()
    {
        for (const char *n : names)
            harness::write_file(dev_ + "/" + n, "");
    }
    std::string node(int led) { return harness::read_file(dev_ + "/" + names[led]); }
    // What each LED received since the previous call (the daemon appends).
    std::string fresh(int led)
    {
        std::string all = node(led);
        // Files are never truncated between calls; seen_ remembers how far each was read, so only
        // newly appended text comes back.
        std::string out = all.substr(seen_[led]);
        seen_[led] = all.size();
        return out;
    }
    void clear_nodes()
    {
        for (int led = 0; led < 5; led++)
            fresh(led);
    }
    size_t seen_[5] = {};
    // One second's work without the event loop, so a test decides exactly when the LEDs are
    // written.
    void run() { watch_timer(ctx_, nullptr, evNowTime(), evConsTime(1, 0)); }
    std::string dir_, dev_, sys_;
    evContext ctx_;
};

// The run LED gets the same string in every state. The source LED depends on whether a source is
// selected, the other strings on the clock state. dummy only has to be a non-null selection.
TEST_F(Watch, StringsForEachClockState)
{
    struct source dummy = {};
    struct Case {
        enum clk_state_e st;
        bool selected;
        const char *sec, *src, *time;
        int locked;
    } cases[] = {
        {NOSRC, false, "0", "1", "0", 0},
        {FRAC_SWITCH, true, "0", "sjaA.", "0", 0},
        {FRAC_TRACK, true, "0", "sjaA.", "0", 0},
        {UTC_STEP, true, "0", "sjaA.", "0", 0},
        {SRC_SWITCH, true, "1sAa.", "sjaA.", "0", 0},
        {UTC_LOCK, true, "1sAa.", "sjaA.", "sJAa.", 1},
        {COAST, false, "1sAa.", "1", "saJa.", 1},
        {FRAC_LOCK, true, "1sAa.", "sjaA.", "sJAa.", 1},
    };
    make_nodes();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(state_name(c.st));
        clear_nodes();
        clk_state = c.st;
        selsrc = c.selected ? &dummy : nullptr;
        // Set to the wrong value first: if the timer function did not write it, the check below
        // would fail.
        pll_locked = 1 - c.locked;
        run();
        EXPECT_EQ(fresh(SEC), c.sec);
        EXPECT_EQ(fresh(RUN), "sJAj.");
        EXPECT_EQ(fresh(SRC), c.src);
        EXPECT_EQ(fresh(TIME), c.time);
        EXPECT_EQ(pll_locked, c.locked);
    }
    selsrc = nullptr;
}

// Stages 2, 3 and 4 flash three times, twice and once, so fewer flashes mean a better lock. At
// stages 4 and 5 the clock state matters too: UTC_LOCK, COAST and FRAC_LOCK, the states that set
// pll_locked, get \"sajA.\" and the other two tried get \"saA.\". Stage -1 looks like stage 0.
TEST_F(Watch, LockLedFollowsThePllStage)
{
    struct Case {
        int st;
        enum clk_state_e state;
        const char *lock;
    } cases[] = {
        {0, NOSRC, "1"},         {1, UTC_LOCK, "1"},          {2, UTC_LOCK, "saAaAaA."},
        {3, UTC_LOCK, "saAaA."}, {4, FRAC_TRACK, "saA."},     {5, SRC_SWITCH, "saA."},
        {4, UTC_LOCK, "sajA."},  {5, COAST, "sajA."},         {5, FRAC_LOCK, "sajA."},
        {-1, NOSRC, "1"},
    };
    make_nodes();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    for (const Case &c : cases) {
        clear_nodes();
        pll_state.st = c.st;
        clk_state = c.state;
        run();
        EXPECT_EQ(fresh(LOCK), c.lock) << c.st << " " << state_name(c.state);
    }
}

// The flash is chosen from the nearest second, so a timer that fires slightly early still marks
// the right one. Only a fraction above one half rounds up: 12:00:00.5 stays at :00, while
// 59.500000001 s becomes the next minute.
TEST_F(Watch, MinuteFlashOnTheRoundedSecond)
{
    struct Case {
        int64_t utc_ns;
        const char *sec;
    } cases[] = {
        {NOON * NS_PER_SEC + 700000000LL, "1sAa."},       // 12:00:00.7 rounds to :01
        {(NOON - 1) * NS_PER_SEC + 700000000LL, "1sDa."}, // 11:59:59.7 rounds to 12:00:00
        {NOON * NS_PER_SEC + 400000000LL, "1sDa."},
        {NOON * NS_PER_SEC + 500000000LL, "1sDa."},       // exactly half: not rounded up
        {(NOON + 59) * NS_PER_SEC + 500000001LL, "1sDa."},
    };
    make_nodes();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    clk_state = UTC_LOCK;
    for (const Case &c : cases) {
        clear_nodes();
        set_utc(c.utc_ns);
        run();
        EXPECT_EQ(fresh(SEC), c.sec) << c.utc_ns;
    }
}

// A boundary less than 1 ms away is skipped for the one after. At .999000000 exactly 1 ms is left
// and is used; one nanosecond later 999999 ns are left, and the interval becomes 1000999999 ns.
TEST_F(Watch, ReArmIntervalReachesTheNextUsableBoundary)
{
    struct Case {
        long nsec;
        long r;
    } cases[] = {
        {0, 1000000000L},         {700000000, 300000000},     {999000000, 1000000},
        {999000001, 1000999999L}, {999700000, 1000300000L},   {999999999, 1000000001L},
    };
    for (const Case &c : cases)
        EXPECT_EQ(watch_interval({5, c.nsec}), c.r) << c.nsec;
}

TEST_F(Watch, TimerRunsOnTheUtcSecond)
{
    // Started 0.3 ms before a boundary: after the immediate run, the next
    // one is due at the boundary after that, then every second.
    set_utc((NOON + 10) * NS_PER_SEC + 999700000LL);
    make_nodes();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    const struct timespec start = evNowTime();
    struct Step {
        long after_ns; // simulated time since the start
        size_t runs;
    } steps[] = {
        {100000, 1}, {1000200000, 1}, {1000400000, 2}, {2000200000, 2}, {2000400000, 3},
    };
    // The second run is due 1.0003 s after the start and the third a second later. The steps look
    // 0.1 ms before and after each, so a timer early or late by more than that fails.
    for (const Step &st : steps) {
        ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(start, evConsTime(st.after_ns / NS_PER_SEC, st.after_ns % NS_PER_SEC))), 0);
        // Each run appends the five characters \"sJAj.\", so the length of the file counts the
        // runs.
        EXPECT_EQ(node(RUN).size(), 5 * st.runs) << st.after_ns;
    }
}

TEST_F(Watch, LedClassFallbackWhenTheDeviceNodeIsMissing)
{
    for (const char *n : names) {
        std::string d = sys_ + "/" + n;
        mkdir(d.c_str(), 0755);
        for (const char *attr : {"brightness", "trigger", "pattern", "repeat"})
            harness::write_file(d + "/" + attr, "");
        harness::write_file(d + "/max_brightness", "255\n");
    }
    harness::write_file(dev_ + "/gpio21", ""); // the run LED keeps its node
    auto attr = [&](const char *led, const char *a) {
        return harness::read_file(sys_ + "/" + led + "/" + a);
    };
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    clk_state = COAST;
    run();
    EXPECT_EQ(harness::read_file(dev_ + "/gpio21"), "sJAj.");
    EXPECT_EQ(attr("gpio21", "trigger"), "") << "a node wins over the LED class";
    // Source LED steady on.
    EXPECT_EQ(attr("gpio6", "trigger"), "none");
    EXPECT_EQ(attr("gpio6", "brightness"), "255");
    // Time LED "saJa.": off 0.1 s, on 1 s, off 0.1 s, once.
    EXPECT_EQ(attr("gpio8", "trigger"), "pattern");
    EXPECT_EQ(attr("gpio8", "repeat"), "1");
    // The pairs are brightness and milliseconds. Each level is repeated with a time of 0, because
    // the kernel's pattern trigger fades between differing neighbours and would otherwise ramp
    // instead of switching.
    EXPECT_EQ(attr("gpio8", "pattern"), "0 100 0 0 255 1000 255 0 0 100 0 0");
    // Lock LED with st 0: steady on.
    EXPECT_EQ(attr("gpio7", "brightness"), "255");

    clk_state = NOSRC;
    run();
    // Going from \"pattern\" to \"none\" also shows that attributes are replaced: appended or
    // partly overwritten text would not compare equal.
    EXPECT_EQ(attr("gpio8", "trigger"), "none");
    EXPECT_EQ(attr("gpio8", "brightness"), "0");
    EXPECT_EQ(attr("gpio5", "brightness"), "0");
}

// No files are made, so every open fails. The capture spans start-up and two runs, because a
// warning repeated each second would flood the log; the state must reach pll_locked even with no
// LED at all.
TEST_F(Watch, MissingDevicesAreReportedOnceAndPllLockedStillFollows)
{
    testing::internal::CaptureStderr();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    clk_state = UTC_LOCK;
    run();
    run();
    std::string err = testing::internal::GetCapturedStderr();
    size_t prev = 0;
    for (const char *w : {"Could not open RUN led", "Could not open SRC led",
                          "Could not open LOCK led", "Could not open TIME led",
                          "Could not open UTC_SECOND led"}) {
        size_t p = err.find(w);
        EXPECT_NE(p, std::string::npos) << w;
        EXPECT_EQ(err.find(w, p + 1), std::string::npos) << w;
        EXPECT_GE(p, prev) << w << ": the devices are opened in table order";
        prev = p;
    }
    EXPECT_EQ(pll_locked, 1);
    clk_state = SRC_SWITCH;
    run();
    EXPECT_EQ(pll_locked, 0);
}

TEST_F(Watch, WarningCarriesTheDeviceNodesOwnError)
{
    // The run LED's node cannot be opened for writing and no LED class
    // directory exists: the warning reports the node's failure.
    make_nodes();
    harness::write_file(dev_ + "/gpio21", "");
    unlink((dev_ + "/gpio21").c_str());
    // Opening a directory for writing fails with EISDIR for any user, root included. The absent
    // LED class directory would give a different error, so the text shows which failure was kept.
    mkdir((dev_ + "/gpio21").c_str(), 0755);
    testing::internal::CaptureStderr();
    init_watch(ctx_, dev_.c_str(), sys_.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open RUN led: Is a directory\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Could not open SRC led"), std::string::npos);
}

} // namespace
