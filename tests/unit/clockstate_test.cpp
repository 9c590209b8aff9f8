// Clock state machine: every rule of the transition table with the actions
// of the state entered, the built-in selector, selector installation, the
// system variables and their status-file chunk, and the tick's re-phasing to
// 0.9 s past the UTC second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../../main/internal.h"
#include "evsim.h"
#include "fake_platform.h"
#include "command_words.h"
#include "harness.h"
#include "memstream.h"
#include "platform.h"

namespace {


// A real-time clock that runs with simulated time and can be stepped.
struct FakeClock {
    int64_t offset_ns = 0; // UTC minus simulated monotonic time
    int settimes = 0;
    // Positive when the clock was set forward: a source delta of 5.2 s, with the clock ahead,
    // leaves -5.2 here.
    double last_step = 0;  // seconds the clock was moved by the latest set
    int adjtimes = 0;
} fake;

// Simulated time as one nanosecond count. Reading and setting the fake clock both go through it,
// so UTC is always this count plus fake.offset_ns.
int64_t mono_ns()
{
    struct timespec e = evSimElapsed();
    return e.tv_sec * NS_PER_SEC + e.tv_nsec;
}

// UTC is derived on each read, so it advances with simulated time without any upkeep. The sum has
// to stay positive, or the division and remainder would give a negative tv_nsec; SetUp starts it
// at 1700000000.9 s.
int fake_gettime(struct timespec *ts)
{
    int64_t ns = mono_ns() + fake.offset_ns;
    ts->tv_sec = ns / NS_PER_SEC;
    ts->tv_nsec = ns % NS_PER_SEC;
    return 0;
}

// Setting the clock moves the offset by the difference between the wanted and the present UTC,
// both taken at the same simulated instant. Simulated time itself is untouched, so timers on
// monotonic time do not notice the step.
int fake_settime(const struct timespec *ts)
{
    int64_t before = mono_ns() + fake.offset_ns;
    int64_t after = ts->tv_sec * NS_PER_SEC + ts->tv_nsec;
    fake.offset_ns += after - before;
    fake.last_step = double(after - before) / NS_PER_SEC;
    fake.settimes++;
    return 0;
}

// Counts the call and leaves the timex as it was passed in; the tests check how often the
// frequency is written through fake.adjtimes, not the value.
int fake_adjtime(struct timex *)
{
    fake.adjtimes++;
    return 0;
}

// Replaces three entries of the shared fake platform. The functions keep their state in `fake`,
// which SetUp resets, so a test inherits no offset or counts from the one before.
void use_fake_clock()
{
    harness::FakePlatform &p = harness::fake_platform();
    p.clock_gettime_real = fake_gettime;
    p.clock_settime_real = fake_settime;
    p.ntp_adjtime = fake_adjtime;
}

// A selector whose answer the test decides.
struct source *pick;
// Ignores the registry and the incumbent, so a test can have even a lost source selected, which
// lets the state machine's own checks be seen. INIT and DEINIT get nullptr.
struct source *pick_selector(evContext, struct source *, enum clk_sel_e action)
{
    return action == TICK ? pick : nullptr;
}

// Takes four bytes regardless of zeros among them, so a cleared reference compares equal to
// std::string(4, '\0') and not to an empty string.
std::string refid_text() { return std::string(reinterpret_cast<const char *>(sys_refid), 4); }

// Gives each test a new event context, freshly initialised subsystems and a fake clock at a known
// time. The tests drive ticks by hand and write the daemon's globals directly, so SetUp has to
// bring back whatever an earlier test may have left there.
class ClockState : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Simulated time is switched on once per process and keeps running from test to test,
        // which is why SetUp computes the clock offset relative to mono_ns().
        if (!evSimActive())
            evSimEnable(evConsTime(5000, 0));
        static bool once;
        if (!once) {
            once = true;
        }
    }
    void SetUp() override
    {
        Dopt = 0; // the fake platform takes the steps and frequencies
        fake = FakeClock{};
        // Puts UTC at exactly 1700000000.9 s, the phase at which the tick normally runs, however
        // much simulated time earlier tests used up. With mono_ns() at 3 s the offset becomes
        // 1699999997.9 s. It has to follow the reset of `fake`, which would clear it.
        fake.offset_ns = 1700000000LL * NS_PER_SEC + 900000000LL - mono_ns();
        use_fake_clock();
        ASSERT_EQ(evCreate(&ctx_), 0);
        init_config(ctx_);
        init_log(ctx_);
        init_pll(ctx_);
        init_pllmath(ctx_);
        init_pllstep(ctx_);
        Lsource = LogNewHandle(Ldebug, "source");
        clock_step = 0;
        pll_reset();
        clockstate_start(ctx_);
        // A null selector installs the built-in one; tests that need a scripted choice install
        // pick_selector afterwards.
        ClockSelect(ctx_, nullptr);
        // Sources do not outlive a test, so a pointer left by the previous one must not be handed
        // out.
        pick = nullptr;
    }
    void TearDown() override
    {
        // The subsystems are closed with the context they were opened with, so this has to come
        // before the context is destroyed.
        fini_subsystems(ctx_);
        evDestroy(ctx_);
    }
    // Calls the tick's handler directly instead of running the event loop. Simulated time
    // therefore stands still between ticks, and a hundred ticks in a row still see the same UTC
    // unless the clock is stepped.
    void tick() { source_timer(ctx_, nullptr, evNowTime(), evConsTime(1, 0)); }
    // The registry as at start: no source, the tick and the default selector.
    void restart_registry()
    {
        // Pointers to sources of an earlier row are dead after this. The loops that call it set
        // clk_state and sync_source, where they matter, afterwards.
        fini_source(ctx_);
        clockstate_start(ctx_);
        ClockSelect(ctx_, nullptr);
    }
    static struct source *utc_source(const char *name, double votes, const char *refid)
    {
        // The name goes through "%s" because SourceAdd takes a format. No state is set here: it
        // comes with the first sample, so the same helper also serves sources that deliver
        // fractions. The order of the calls matters, as the source added first wins a tie.
        struct source *s = SourceAdd("%s", name);
        SourceParam(s, SRC_VOTES, votes);
        SourceRefid(s, refid);
        return s;
    }
    static void measure(struct source *s, double delta, enum src_state_e st = SRC_UTC)
    {
        // Feeds one sample. A positive delta means the system clock is ahead, so the step that
        // corrects it is negative. The time stamp is the same for each sample; the tests vary just
        // the delta and the state.
        struct ts t = {};
        t.fmt = TS_TIMESPEC;
        t.ts.ts.sec = 1700000000;
        t.ts.ts.nsec = 1000;
        SourceDelta(s, &t, delta, st);
    }
    evContext ctx_;
};

constexpr double NO = NAN; // no measurement this second

// The defaults let a row say {SRC_FRACTION} for a source in that state which has delivered nothing
// and is not lost.
struct Src {
    enum src_state_e st;
    double sample = NO;
    bool lost = false;
};

// Used as an index into who[] = {nullptr, a, b} in the tests, so the order here and there must
// stay the same.
enum Who { NONE, A, B };
// Used as an index into want_ref[]. KEEP means that the "XXXX" written before the tick is still
// there, ZERO that the four bytes were cleared.
enum Ref { KEEP, ZERO, LOCL, AREF, BREF };

// One tick of the state machine. Before it: the state, the source followed, the selector's answer
// and the condition of both sources. After it: the state, the reference ID and whether the clock
// was stepped.
struct Row {
    const char *what;
    enum clk_state_e from;
    Who fol, sel;
    Src a, b;
    enum clk_state_e to;
    Ref refid;
    bool steps = false;
};

// 1 ms lies within the 10 ms step threshold, so rows built from these three never step the clock.
const Src utc{SRC_UTC, 0.001};
const Src frac{SRC_FRACTION, 0.001};
const Src freq{SRC_FREQUENCY, 0.001};

// Read "5.2 s off" as: in UTC_STEP, following a and with a selected, a sample of 5.2 s steps the
// clock by -5.2 s, goes to NOSRC and clears the reference. The threshold is exclusive: a sample of
// exactly 10 ms passes on to the next state, while -10.0001 ms still steps.
const Row rows[] = {
    {"nothing selected", NOSRC, NONE, NONE, utc, utc, NOSRC, ZERO},
    {"utc selected", NOSRC, NONE, A, utc, utc, UTC_STEP, KEEP},
    {"fraction selected", NOSRC, NONE, A, frac, utc, FRAC_SWITCH, KEEP},
    {"frequency selected", NOSRC, NONE, A, freq, utc, NOSRC, ZERO},

    {"nothing selected", FRAC_SWITCH, A, NONE, frac, utc, NOSRC, ZERO},
    {"utc selected", FRAC_SWITCH, A, B, frac, utc, UTC_STEP, KEEP},
    {"another fraction source", FRAC_SWITCH, A, B, frac, frac, NOSRC, ZERO},
    {"followed turned frequency", FRAC_SWITCH, A, A, freq, utc, NOSRC, ZERO},
    {"no sample yet", FRAC_SWITCH, A, A, {SRC_FRACTION}, utc, FRAC_SWITCH, KEEP},
    {"phase 0.3 s off", FRAC_SWITCH, A, A, {SRC_FRACTION, 0.3}, utc, NOSRC, ZERO, true},
    {"phase -10.1 ms off", FRAC_SWITCH, A, A, {SRC_FRACTION, -0.0101}, utc, NOSRC, ZERO, true},
    {"phase exactly +10 ms", FRAC_SWITCH, A, A, {SRC_FRACTION, 0.01}, utc, FRAC_TRACK, KEEP},
    {"phase exactly -10 ms", FRAC_SWITCH, A, A, {SRC_FRACTION, -0.01}, utc, FRAC_TRACK, KEEP},

    {"followed lost", FRAC_TRACK, A, B, {SRC_FRACTION, NO, true}, utc, NOSRC, ZERO},
    {"nothing selected", FRAC_TRACK, A, NONE, frac, utc, NOSRC, ZERO},
    {"utc selected", FRAC_TRACK, A, B, frac, utc, UTC_STEP, KEEP},
    {"still selected", FRAC_TRACK, A, A, frac, utc, FRAC_TRACK, KEEP},
    {"another fraction source", FRAC_TRACK, A, B, frac, frac, NOSRC, ZERO},

    {"another source selected", UTC_STEP, A, B, utc, utc, NOSRC, ZERO},
    {"followed became fraction", UTC_STEP, A, A, frac, utc, NOSRC, ZERO},
    {"followed lost", UTC_STEP, A, A, {SRC_UTC, NO, true}, utc, NOSRC, ZERO},
    {"no sample yet", UTC_STEP, A, A, {SRC_UTC}, utc, UTC_STEP, KEEP},
    {"5.2 s off", UTC_STEP, A, A, {SRC_UTC, 5.2}, utc, NOSRC, ZERO, true},
    {"-10.0001 ms off", UTC_STEP, A, A, {SRC_UTC, -0.0100001}, utc, NOSRC, ZERO, true},
    {"within 10 ms", UTC_STEP, A, A, {SRC_UTC, -0.01}, utc, SRC_SWITCH, KEEP},

    {"nothing selected", SRC_SWITCH, A, NONE, utc, utc, COAST, LOCL},
    {"selected lost", SRC_SWITCH, A, B, utc, {SRC_UTC, NO, true}, COAST, LOCL},
    {"fraction selected", SRC_SWITCH, A, B, utc, frac, FRAC_LOCK, BREF},
    {"utc selected", SRC_SWITCH, NONE, A, utc, utc, UTC_LOCK, AREF},
    {"frequency selected", SRC_SWITCH, A, A, freq, utc, COAST, LOCL},

    {"followed lost", UTC_LOCK, A, B, {SRC_UTC, NO, true}, utc, SRC_SWITCH, KEEP},
    {"followed became fraction", UTC_LOCK, A, A, frac, utc, SRC_SWITCH, KEEP},
    {"another source selected", UTC_LOCK, A, B, utc, utc, SRC_SWITCH, KEEP},
    {"still selected", UTC_LOCK, A, A, utc, utc, UTC_LOCK, AREF},
    {"still selected, no sample", UTC_LOCK, A, A, {SRC_UTC}, utc, UTC_LOCK, AREF},

    {"nothing selected", COAST, NONE, NONE, utc, utc, COAST, LOCL},
    {"utc selected", COAST, NONE, A, utc, utc, SRC_SWITCH, KEEP},
    {"fraction selected", COAST, NONE, A, frac, utc, SRC_SWITCH, KEEP},
    {"frequency selected", COAST, NONE, A, freq, utc, COAST, LOCL},

    {"followed lost", FRAC_LOCK, A, A, {SRC_FRACTION, NO, true}, utc, SRC_SWITCH, KEEP},
    {"another source selected", FRAC_LOCK, A, B, frac, frac, SRC_SWITCH, KEEP},
    {"followed became utc", FRAC_LOCK, A, A, utc, utc, SRC_SWITCH, KEEP},
    {"still selected", FRAC_LOCK, A, A, frac, utc, FRAC_LOCK, AREF},
};

// The states in which a fresh sample reaches the loop; the table test expects pll_state and the
// system variables to change in these and to stay put in the others.
bool running(enum clk_state_e st) { return st == FRAC_TRACK || st == UTC_LOCK || st == FRAC_LOCK; }
// The states that zero pll_state.st, also when the tick merely stays in them, as in the row "no
// sample yet" of FRAC_SWITCH.
bool resets_pll(enum clk_state_e st) { return st == FRAC_SWITCH || st == SRC_SWITCH; }

// Brings a source into the condition a row asks for. A sample goes through SourceDelta like a real
// one; without a sample the state is written directly, so that the tick finds no measurement for
// this second.
void prepare(struct source *s, const Src &how)
{
    if (!std::isnan(how.sample)) {
        struct ts t = {};
        t.fmt = TS_TIMESPEC;
        t.ts.ts.sec = 1700000000;
        t.ts.ts.nsec = 1;
        SourceDelta(s, &t, how.sample, how.st);
    } else {
        s->state = how.st;
    }
    // 100 silent seconds are beyond the default timeout, which holds for 60 silent ticks and gives
    // up on the 61st.
    s->los = how.lost ? 100 : 0;
}

TEST_F(ClockState, TransitionTable)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(state_name(r.from)) + ": " + r.what);
        // Every row starts from an empty registry, so a is first in the list and no history of the
        // row before can influence the result.
        restart_registry();
        struct source *a = utc_source("a", 1, "AAAA");
        struct source *b = utc_source("b", 1, "BBBB");
        struct source *who[] = {nullptr, a, b};
        prepare(a, r.a);
        prepare(b, r.b);
        // The two sources get different values for all three parameters, so that system variables
        // copied from the wrong one show up as a mismatch.
        SourceParam(a, SRC_STRATUM, 2);
        SourceParam(a, SRC_DELAY, 0.004);
        SourceParam(a, SRC_DISPERSION, 0.005);
        SourceParam(b, SRC_STRATUM, 3);
        SourceParam(b, SRC_DELAY, 0.006);
        SourceParam(b, SRC_DISPERSION, 0.007);
        // No source here yields -7, so finding it after the tick proves that the variables were
        // not written.
        sys_stratum = -7;
        sys_delay = sys_dispersion = -7;
        // The selector is installed before the globals are written, so that whatever the
        // installation does to them cannot disturb the state the row starts from.
        ClockSelect(ctx_, pick_selector);
        pick = who[r.sel];
        clk_state = r.from;
        sync_source = who[r.fol];
        selsrc = nullptr;
        std::memcpy(sys_refid, "XXXX", 4);
        // Second order, far from a decision: only a reset can bring st to 0.
        pll_state.st = 3;
        pll_state.wa = 0.1;
        pll_state.dl = 100;
        pll_state.b = 0;
        // A marker like the -7 above: a fed loop overwrites y with the negated sample, and no row
        // has a sample of -123.
        pll_state.y = 123;
        // These counters run on over the rows, so each row compares the growth since this point.
        const int steps = clock_step;
        const int settimes = fake.settimes;
        const int adjtimes = fake.adjtimes;

        tick();

        EXPECT_EQ(clk_state, r.to);
        EXPECT_EQ(selsrc, who[r.sel]);
        // Outside NOSRC and COAST the source followed after the tick is the one selected, even
        // where it is lost: "followed lost" in FRAC_LOCK ends in SRC_SWITCH with a still followed.
        struct source *want_sync = (r.to == NOSRC || r.to == COAST) ? nullptr : who[r.sel];
        EXPECT_EQ(sync_source, want_sync);
        const char *want_ref[] = {"XXXX", "", "LOCL", "AAAA", "BBBB"};
        // The empty entry in want_ref cannot be compared with four zero bytes, so a cleared
        // reference is checked apart.
        if (r.refid == ZERO) {
            EXPECT_EQ(refid_text(), std::string(4, '\0'));
        } else {
            EXPECT_EQ(refid_text(), want_ref[r.refid]);
        }
        // The daemon's own step count and the calls that reached the platform are checked
        // separately, so a step counted but not made, or made but not counted, fails.
        EXPECT_EQ(clock_step - steps, r.steps ? 1 : 0);
        EXPECT_EQ(fake.settimes - settimes, r.steps ? 1 : 0);
        if (r.steps) {
            // The step undoes the measured offset. The allowance of 2 ns covers the rounding to
            // whole nanoseconds on the way through timespec.
            EXPECT_NEAR(fake.last_step, -r.a.sample, 2e-9);
        }
        EXPECT_EQ(fake.adjtimes - adjtimes, 1) << "one frequency write per tick";
        EXPECT_EQ(pll_state.st == 0, resets_pll(r.to));
        const Src *sync_src = want_sync == a ? &r.a : want_sync == b ? &r.b : nullptr;
        // Reaching a running state is not enough: in "still selected, no sample" the tick stays in
        // UTC_LOCK and names a as the reference, yet y remains 123 because there is nothing to
        // feed.
        const bool fed = running(r.to) && sync_src && !std::isnan(sync_src->sample);
        EXPECT_EQ(pll_state.y != 123, fed);
        if (fed) {
            EXPECT_DOUBLE_EQ(pll_state.y, -sync_src->sample);
            // The server is one stratum below its source: following a, at stratum 2, gives 3.
            EXPECT_EQ(sys_stratum, want_sync->stratum + 1);
            EXPECT_EQ(sys_delay, want_sync->delay);
            EXPECT_EQ(sys_dispersion, want_sync->dispersion + want_sync->t[want_sync->hist0].a);
        } else {
            EXPECT_EQ(sys_stratum, -7) << "the system variables follow only a fed PLL";
            EXPECT_EQ(sys_delay, -7);
            EXPECT_EQ(sys_dispersion, -7);
        }
        EXPECT_EQ(clockstate_shmem()->clockstate, (int32_t)r.to);
        // An index of 0 in the status chunk stands for no source followed.
        EXPECT_EQ(clockstate_shmem()->clocksource, want_sync ? (int32_t)want_sync->idx : 0);
    }
}

// The frequency is written on each of the three ticks even though there is nothing to follow, and
// the clock is never set.
TEST_F(ClockState, NoSourcesHoldsTheFrequency)
{
    for (int k = 0; k < 3; k++)
        tick();
    EXPECT_EQ(clk_state, NOSRC);
    EXPECT_EQ(refid_text(), std::string(4, '\0'));
    EXPECT_EQ(clockstate_shmem()->clockstate, (int32_t)NOSRC);
    EXPECT_EQ(clockstate_shmem()->clocksource, 0);
    EXPECT_EQ(fake.adjtimes, 3);
    EXPECT_EQ(fake.settimes, 0);
}

TEST_F(ClockState, FullUtcSourceStepsThenLocksAndCoastsWhenLost)
{
    struct source *g = utc_source("m12_0", 1, "GPS");
    SourceParam(g, SRC_DELAY, 0.002);
    SourceParam(g, SRC_DISPERSION, 0.003);
    SourceParam(g, SRC_STRATUM, 0);
    Lsource->flags |= LOG_F_ENABLE | LOG_F_STDOUT;
    testing::internal::CaptureStdout();
    // The first sample only brings the machine into UTC_STEP; the second, 5.2 s off, is stepped
    // away and leads back to NOSRC. The three samples of 1 ms then go through UTC_STEP and
    // SRC_SWITCH to the lock.
    const double deltas[] = {5.2, 5.2, 0.001, 0.001, 0.001};
    const enum clk_state_e want[] = {UTC_STEP, NOSRC, UTC_STEP, SRC_SWITCH, UTC_LOCK};
    for (int k = 0; k < 5; k++) {
        measure(g, deltas[k]);
        tick();
        EXPECT_EQ(clk_state, want[k]) << k;
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Logging is switched off again once the output is captured, so the ticks further down do not
    // print to the test's own output.
    Lsource->flags &= ~(LOG_F_ENABLE | LOG_F_STDOUT);
    EXPECT_EQ(fake.settimes, 1);
    EXPECT_NEAR(fake.last_step, -5.2, 2e-9);
    // Comparing four bytes includes the terminating zero, so this also checks that nothing of an
    // older, longer ID is left in the last byte.
    EXPECT_EQ(std::memcmp(sys_refid, "GPS", 4), 0);
    EXPECT_EQ(clockstate_shmem()->clocksource, (int32_t)g->idx);
    EXPECT_EQ(sys_stratum, 1);
    EXPECT_EQ(sys_delay, 0.002);
    EXPECT_DOUBLE_EQ(sys_dispersion, 0.003 + g->t[0].a);
    EXPECT_EQ(sys_precision, -29);

    std::vector<std::string> lines;
    // Collects the transitions in order, each cut at its newline; p++ moves past the match just
    // found, without which the search would find it forever.
    for (size_t p = 0; (p = out.find("Clock state ", p)) != std::string::npos; p++)
        lines.push_back(out.substr(p, out.find('\n', p) - p));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Clock state <nosrc> -> <utc_step>",
                         "Clock state <utc_step> -> <nosrc>",
                         "Clock state <nosrc> -> <utc_step>",
                         "Clock state <utc_step> -> <src_switch>",
                         "Clock state <src_switch> -> <utc_lock>",
                     }));
    EXPECT_NE(out.find("Clock state <nosrc> -> <utc_step>\n\n"), std::string::npos)
        << "the message ends in its own newline before the log's";

    // Silent for 60 ticks: still locked; the 61st loses it.
    for (int k = 0; k < 60; k++)
        tick();
    EXPECT_EQ(clk_state, UTC_LOCK);
    // Losing the source takes two ticks to reach COAST: the first leaves the lock for SRC_SWITCH,
    // the second finds no usable source there and sets the reference to LOCL.
    tick();
    EXPECT_EQ(clk_state, SRC_SWITCH);
    tick();
    EXPECT_EQ(clk_state, COAST);
    EXPECT_EQ(refid_text(), "LOCL");
    EXPECT_EQ(clockstate_shmem()->clocksource, 0);

    // Back again: no step, straight to the lock.
    measure(g, 0.02);
    tick();
    EXPECT_EQ(clk_state, SRC_SWITCH);
    measure(g, 0.02);
    tick();
    EXPECT_EQ(clk_state, UTC_LOCK);
    EXPECT_EQ(fake.settimes, 1);
}

TEST_F(ClockState, FractionOnlySourceNeverGetsBeyondTracking)
{
    struct source *d = utc_source("dcf77_0", 1, "DCF");
    // As with full UTC, the first 0.3 s only enters the switch state and the second is stepped.
    // The samples of 2 ms are within the threshold, so tracking starts without another step.
    const double deltas[] = {0.3, 0.3, 0.002, 0.002};
    const enum clk_state_e want[] = {FRAC_SWITCH, NOSRC, FRAC_SWITCH, FRAC_TRACK};
    for (int k = 0; k < 4; k++) {
        measure(d, deltas[k], SRC_FRACTION);
        tick();
        EXPECT_EQ(clk_state, want[k]) << k;
    }
    EXPECT_EQ(fake.settimes, 1);
    EXPECT_NEAR(fake.last_step, -0.3, 2e-9);
    // A long run of good samples must not promote the source: a fraction alone cannot tell which
    // second it is.
    for (int k = 0; k < 100; k++) {
        measure(d, 0.0001, SRC_FRACTION);
        tick();
    }
    EXPECT_EQ(clk_state, FRAC_TRACK);
    EXPECT_EQ(refid_text(), std::string(4, '\0')) << "tracking does not claim the reference";
}

TEST_F(ClockState, HigherVotesTakeOverThroughSourceSwitch)
{
    struct source *a = utc_source("a", 1, "AAAA");
    struct source *b = utc_source("b", 1, "BBBB");
    // The lock is set directly instead of being reached by ticks, with a as the source already
    // followed.
    clk_state = UTC_LOCK;
    sync_source = a;
    measure(a, 0.001);
    measure(b, 0.001);
    tick();
    EXPECT_EQ(clk_state, UTC_LOCK) << "ties favour the followed source";
    EXPECT_EQ(sync_source, a);
    SourceParam(b, SRC_VOTES, 2);
    // The change takes two ticks: the first gives up the lock because another source is selected,
    // the second locks to b. Both sources are measured before each tick, so neither is lost for
    // want of samples.
    const enum clk_state_e want[] = {SRC_SWITCH, UTC_LOCK};
    for (enum clk_state_e w : want) {
        measure(a, 0.001);
        measure(b, 0.001);
        tick();
        EXPECT_EQ(clk_state, w);
    }
    EXPECT_EQ(sync_source, b);
    EXPECT_EQ(refid_text(), "BBBB");
}

TEST_F(ClockState, DeletingTheFollowedSourceLetsGoInTheSameTick)
{
    struct source *a = utc_source("a", 1, "AAAA");
    // b has fewer votes than a on purpose: the selector must not hand over to it while the deleted
    // a is still the incumbent.
    struct source *b = utc_source("b", 0.5, "BBBB");
    clk_state = UTC_LOCK;
    sync_source = a;
    measure(a, 0.001);
    measure(b, 0.001);
    SourceDel(a);
    tick();
    EXPECT_EQ(clk_state, SRC_SWITCH);
    // The lost incumbent still blocks the weaker source for this one tick.
    EXPECT_EQ(sync_source, nullptr);
    // The tick has released a, so from here on the pointer may be looked up but not read through.
    EXPECT_EQ(SourceLink(a), nullptr) << "released at the end of the tick";
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(sources->src, b);
    EXPECT_EQ(sources->next, nullptr);
    measure(b, 0.001);
    tick();
    EXPECT_EQ(clk_state, UTC_LOCK);
    EXPECT_EQ(sync_source, b);
}

// Deletion alone has to rule out a source that would win on state and votes and has a fresh
// sample; the same tick also empties the list.
TEST_F(ClockState, DeletedWinnerIsNotSelected)
{
    struct source *a = utc_source("best", 5, "AAAA");
    measure(a, 0.001);
    SourceDel(a);
    tick();
    EXPECT_EQ(clk_state, NOSRC);
    EXPECT_EQ(selsrc, nullptr);
    EXPECT_EQ(sources, nullptr);
}

TEST_F(ClockState, DefaultSelector)
{
    // va and vb are the votes of a and b, cur is the incumbent given to the selector and want its
    // answer. State ranks before votes: a UTC source with 1 vote beats a fraction source with 10.
    // Votes of zero or less keep a source from being chosen, but at zero an incumbent stays.
    struct Case {
        const char *what;
        Src a, b;
        double va, vb;
        Who cur, want;
    } cases[] = {
        {"equal: first in list", utc, utc, 1, 1, NONE, A},
        {"equal: incumbent keeps its place", utc, utc, 1, 1, B, B},
        {"more votes win", utc, utc, 1, 2, A, B},
        {"higher state beats votes", utc, frac, 1, 10, NONE, A},
        {"fraction beats frequency", freq, frac, 10, 1, A, B},
        {"lost skipped", {SRC_UTC, NO, true}, frac, 1, 1, NONE, B},
        {"zero votes never chosen", utc, utc, 0, -1, NONE, NONE},
        {"zero votes kept as incumbent", utc, utc, 0, 0, A, A},
        {"lost incumbent dropped", {SRC_UTC, NO, true}, {SRC_UTC, NO, true}, 1, 1, A, NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart_registry();
        struct source *a = utc_source("a", c.va, "AAAA");
        struct source *b = utc_source("b", c.vb, "BBBB");
        struct source *who[] = {nullptr, a, b};
        prepare(a, c.a);
        prepare(b, c.b);
        // The selector is called directly, without a tick, so neither the state machine nor the
        // aging of sources can affect the answer.
        EXPECT_EQ(default_clock_selector(ctx_, who[c.cur], TICK), who[c.want]);
        // INIT and DEINIT give nullptr whatever the incumbent is; the answer counts for TICK
        // alone.
        EXPECT_EQ(default_clock_selector(ctx_, who[c.cur], INIT), nullptr);
        EXPECT_EQ(default_clock_selector(ctx_, who[c.cur], DEINIT), nullptr);
    }
}

std::vector<std::string> calls;
// Notes the action's number, and " cur" when an incumbent is passed, so the expected list also
// proves that there was none in these calls.
struct source *sel1(evContext, struct source *cur, enum clk_sel_e a)
{
    calls.push_back("sel1 " + std::to_string(a) + (cur ? " cur" : ""));
    return nullptr;
}
struct source *sel2(evContext, struct source *cur, enum clk_sel_e a)
{
    calls.push_back("sel2 " + std::to_string(a) + (cur ? " cur" : ""));
    return nullptr;
}

TEST_F(ClockState, ClockSelectTearsDownTheOldSelectorAndInitialisesTheNew)
{
    calls.clear();
    ClockSelect(ctx_, sel1);
    tick();
    ClockSelect(ctx_, sel2);
    tick();
    ClockSelect(ctx_, nullptr);
    // 0 is INIT, 1 is TICK and 2 is DEINIT. The old selector gets its 2 before the new one gets
    // its 0, so two selectors are never active together; going back to the built-in one also ends
    // sel2 with a 2.
    EXPECT_EQ(calls, (std::vector<std::string>{"sel1 0", "sel1 1", "sel1 2", "sel2 0", "sel2 1",
                                               "sel2 2"}));
    struct source *a = utc_source("a", 1, "AAAA");
    measure(a, 0.001);
    tick();
    EXPECT_EQ(selsrc, a) << "the built-in selector is back";
}

TEST_F(ClockState, StateNames)
{
    // Covers the values 1 to 8 and one beyond each end, which must give a name and not read
    // outside the table.
    const std::pair<int, const char *> names[] = {
        {0, "<invalid>"},     {1, "<nosrc>"},    {2, "<frac_switch>"}, {3, "<frac_track>"},
        {4, "<utc_step>"},    {5, "<src_switch>"}, {6, "<utc_lock>"},  {7, "<coast>"},
        {8, "<frac_lock>"},   {9, "<invalid>"},
    };
    for (auto &[v, n] : names)
        EXPECT_STREQ(state_name(static_cast<enum clk_state_e>(v)), n);
}

TEST_F(ClockState, IllegalStateIsAnAssertion)
{
    clk_state = static_cast<enum clk_state_e>(9);
    // The tick runs in a child process of the test library, which dies on the assertion; the test
    // itself goes on to TearDown.
    EXPECT_DEATH(tick(), "Illegal clock state 9");
}

std::vector<long> tick_fractions;
// Used as a probe: a selector is called in each tick, so it can note the UTC fraction at which the
// tick ran. Choosing nothing keeps the machine from stepping the clock.
struct source *fraction_recorder(evContext, struct source *, enum clk_sel_e a)
{
    if (a == TICK)
        tick_fractions.push_back(evUTCTime().tv_nsec);
    return nullptr;
}

TEST_F(ClockState, TickRunsAtNinePastTheUtcSecondAndRephasesAfterAStep)
{
    // A fresh context whose only timer is the tick, started at UTC x.3.
    evDestroy(ctx_);
    // Stored in ctx_ again, so TearDown closes and destroys this context in place of the one from
    // SetUp.
    ASSERT_EQ(evCreate(&ctx_), 0);
    fake.offset_ns = 1700000000LL * NS_PER_SEC + 300000000LL - mono_ns();
    clockstate_start(ctx_);
    ClockSelect(ctx_, fraction_recorder);
    tick_fractions.clear();
    const struct timespec start = evNowTime();
    // Here the event loop runs the tick at its own times, unlike tick(). Counted from the start it
    // runs at 0, 1.6, 2.6, 3.6 and 4.6 s, which makes the first five entries.
    ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(start, evConsTime(5, 0))), 0);
    // The offset is changed behind the daemon's back, without fake_settime, like a clock set by
    // someone else. The run already due at 5.6 s then falls on x.4, and the next ones at 7.1 and
    // 8.1 s are back on x.9.
    fake.offset_ns += 500000000LL; // the clock jumps half a second ahead
    ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(start, evConsTime(9, 0))), 0);
    // First run at once; then 1.6 s later at x.9; after the jump one run at
    // x.4, then back at x.9 after 1.5 s.
    const std::vector<long> want = {300000000, 900000000, 900000000, 900000000,
                                    900000000, 400000000, 900000000, 900000000};
    EXPECT_EQ(tick_fractions, want);
}

// A clock that drifts off while locked (an oscillator beyond what the
// kernel frequency corrects) is not served: pll_locked is 0 once the newest
// sample has been beyond 0.128 s for 10 ticks, with one warning an episode,
// and follows the state again once a sample is back within the bound.
TEST_F(ClockState, ClockFarOffWhileLockedIsNotServed)
{
    // Swallows what init_watch writes about the missing LEDs, so that the later captures hold the
    // offset warning alone.
    testing::internal::CaptureStderr();
    // Every LED missing: only pll_locked is of interest.
    init_watch(ctx_, "/nonexistent", "/nonexistent");
    testing::internal::GetCapturedStderr();
    // pll_locked is refreshed by this timer and not by the tick, so it has to run after each tick
    // before the value is checked.
    auto leds = [this] { watch_timer(ctx_, nullptr, evNowTime(), evConsTime(1, 0)); };
    struct source *g = utc_source("m12_0", 1, "GPS");
    // Three ticks are the shortest way to the lock: UTC_STEP, SRC_SWITCH, UTC_LOCK.
    for (int k = 0; k < 3; k++) {
        measure(g, 0.001);
        tick();
    }
    ASSERT_EQ(clk_state, UTC_LOCK);
    leds();
    ASSERT_EQ(pll_locked, 1);

    // The second round shows that a good sample starts the count from zero again and that the
    // warning is given anew.
    for (int episode = 0; episode < 2; episode++) {
        SCOPED_TRACE(episode);
        testing::internal::CaptureStderr();
        for (int k = 1; k <= 15; k++) {
            // The sign changes with each sample, so it is the size that counts towards the ten and
            // not a drift in one direction. The tenth is even, hence the -0.2 in the warning.
            measure(g, k % 2 ? 0.2 : -0.2);
            tick();
            leds();
            EXPECT_EQ(clk_state, UTC_LOCK) << "the state stays, the time is known";
            EXPECT_EQ(pll_locked, k < 10 ? 1 : 0) << k;
            EXPECT_EQ(clockstate_far_off(), k >= 10) << k;
        }
        std::string err = testing::internal::GetCapturedStderr();
        // Once, with the sample that completed the ten.
        EXPECT_EQ(err, "clock offset -0.200000 s beyond 0.128 s, not serving time\n");
        // A silent second keeps the verdict; a sample within the bound ends it.
        tick();
        leds();
        EXPECT_EQ(pll_locked, 0);
        // 0.1 s is far beyond the step threshold but within 0.128 s, and one such sample is enough
        // to serve time again.
        measure(g, 0.1);
        tick();
        leds();
        EXPECT_EQ(pll_locked, 1);
    }
    fini_watch(ctx_);
}

// A command line through the global table, with its answer.
struct Answer {
    int rc;
    std::string out;
};
Answer command(const std::string &line)
{
    // Holds the words that tok() points to, so it has to live until ConfigCall has returned.
    harness::CommandWords words(line);
    harness::MemoryStream out;
    int rc = ConfigCall(nullptr, evContext{}, out.f, nullptr, words.tok(), 0);
    return Answer{rc, out.text()};
}

TEST_F(ClockState, StepPolicyCommand)
{
    const std::string defaults =
        "makestep threshold 0.01 s, in every update, bound 1000 s (0 updates so far)\n";
    // A command that is refused must leave the policy as it was, so those rows have an empty
    // `shown` and are compared with the defaults. 1e400 overflows a double and is refused like a
    // value that is not above 0.
    struct Case {
        const char *line;
        int rc;
        const char *answer; // before the show line
        const char *shown;  // "": unchanged from the defaults
    } cases[] = {
        {"makestep 0.5", 0, "", "makestep threshold 0.5 s, in every update, bound 1000 s"},
        {"makestep 0.5 3", 0, "", "makestep threshold 0.5 s, in the first 3 updates, bound 1000 s"},
        {"makestep 0 0", 0, "", "makestep threshold 0 s, in the first 0 updates, bound 1000 s"},
        {"makestep bound 10", 0, "", "makestep threshold 0.01 s, in every update, bound 10 s"},
        {"makestep", -1, "makestep $threshold [$limit] | makestep bound $seconds\n", ""},
        {"help makestep", 0, "makestep $threshold [$limit] | makestep bound $seconds\n", ""},
        {"makestep x", -1, "makestep: threshold \"x\" is not a number of seconds of at least 0\n", ""},
        {"makestep -1", -1, "makestep: threshold \"-1\" is not a number of seconds of at least 0\n", ""},
        {"makestep nan", -1, "makestep: threshold \"nan\" is not a number of seconds of at least 0\n", ""},
        {"makestep inf", -1, "makestep: threshold \"inf\" is not a number of seconds of at least 0\n", ""},
        {"makestep 0.1 -3", -1, "makestep: limit \"-3\" is not a count of updates\n", ""},
        {"makestep 0.1 3x", -1, "makestep: limit \"3x\" is not a count of updates\n", ""},
        {"makestep 0.1 99999999999", -1, "makestep: limit \"99999999999\" is not a count of updates\n", ""},
        {"makestep 0.1 3 4", -1, "makestep: limit \"3\" is not a count of updates\n", ""},
        {"makestep bound 0", -1, "makestep bound: want one number of seconds above 0\n", ""},
        {"makestep bound 1e400", -1, "makestep bound: want one number of seconds above 0\n", ""},
        {"makestep bound", -1, "makestep bound: want one number of seconds above 0\n", ""},
        {"makestep bound 5 6", -1, "makestep bound: want one number of seconds above 0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Closing and opening the subsystem restores the defaults and the count of updates, so no
        // row sees the policy of the one before.
        fini_pllstep(ctx_);
        init_pllstep(ctx_);
        Answer a = command(c.line);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.out, c.answer);
        std::string want = *c.shown ? std::string(c.shown) + " (0 updates so far)\n" : defaults;
        EXPECT_EQ(command("show makestep").out, want);
    }
    // "no makestep" is back to the defaults.
    command("makestep 2 5");
    command("makestep bound 3");
    EXPECT_EQ(command("no makestep").rc, 0);
    EXPECT_EQ(command("show makestep").out, defaults);
}

class ClockStateStepPolicy : public ClockState {
protected:
    // Ticks of a full-UTC source with one sample each; the states they reach.
    std::vector<enum clk_state_e> run_samples(struct source *g, const std::vector<double> &samples)
    {
        std::vector<enum clk_state_e> seen;
        for (double y : samples) {
            measure(g, y);
            tick();
            seen.push_back(clk_state);
        }
        return seen;
    }
};

TEST_F(ClockStateStepPolicy, StepsOnlyBeyondTheThresholdAndWithinTheLimit)
{
    // One letter per tick keeps the expected paths readable. "S, N, S, W, L" is a step followed by
    // the lock; "S, W, L" is the lock without one.
    const enum clk_state_e S = UTC_STEP, N = NOSRC, W = SRC_SWITCH, L = UTC_LOCK;
    struct Case {
        const char *policy;
        std::vector<double> samples;
        std::vector<enum clk_state_e> states;
        int steps;
        const char *warned;
    } cases[] = {
        {"makestep 0.01", {0.02, 0.02, 0.001, 0.001, 0.001}, {S, N, S, W, L}, 1, ""},
        // Within the threshold the offset is slewed by the loop.
        {"makestep 0.5", {0.3, 0.3, 0.3}, {S, W, L}, 0, ""},
        {"makestep 0.5", {0.6, 0.6, 0.001, 0.001, 0.001}, {S, N, S, W, L}, 1, ""},
        // The first sample is an update; the second, beyond the limit, is slewed.
        {"makestep 0.01 1", {5.2, 5.2, 5.2, 5.2, 5.2, 5.2},
         {S, N, S, W, L, L}, 1, "clock step of -5.200000 s refused after the first 1 updates, slewing\n"},
        {"makestep 0.01 0", {5.2, 5.2, 5.2}, {S, W, L}, 0,
         "clock step of -5.200000 s refused after the first 0 updates, slewing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        restart_registry();
        fini_pllstep(ctx_);
        init_pllstep(ctx_);
        // Set by hand because the row before ended in the lock, following a source that
        // restart_registry has just removed.
        clk_state = NOSRC;
        sync_source = nullptr;
        ASSERT_EQ(command(c.policy).rc, 0);
        struct source *g = utc_source("m12_0", 1, "GPS");
        const int settimes = fake.settimes;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_samples(g, c.samples), c.states);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warned);
        EXPECT_EQ(fake.settimes - settimes, c.steps);
    }
}

TEST_F(ClockStateStepPolicy, AfterTheFirstStepNoneBeyondTheBound)
{
    // A receiver replaying dates of twenty years back, again and again.
    const double YEARS_20 = -20 * 365.25 * 86400;
    struct source *g = utc_source("m12_0", 1, "GPS");
    pll_state.y = 123;
    testing::internal::CaptureStderr();
    // The first sample enters UTC_STEP, the second is stepped, the third enters UTC_STEP again and
    // the remaining 25 are refused there. One refusal message for those 25 shows that it is not
    // repeated.
    std::vector<double> samples(28, YEARS_20);
    run_samples(g, samples);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.settimes, 1) << "only the first step after start";
    // A double of this size resolves about 1.2e-7 s, so the 2 ns used for small steps would be too
    // tight.
    EXPECT_NEAR(fake.last_step, -YEARS_20, 1e-6);
    EXPECT_EQ(clk_state, UTC_STEP) << "the implausible source is not followed";
    EXPECT_EQ(err, "m12_0: offset -631152000.000000 s beyond the step bound of 1000 s, "
                   "step refused\n"
                   "clock offset -631152000.000000 s beyond 0.128 s, not serving time\n")
        << "once an episode";
    EXPECT_EQ(pll_state.y, 123) << "the loop was never fed";

    // A step within the bound is still made, and a new episode is told again.
    run_samples(g, {5.2});
    EXPECT_EQ(fake.settimes, 2);
    EXPECT_EQ(clk_state, NOSRC);
    ASSERT_EQ(command("makestep bound 5").rc, 0);
    testing::internal::CaptureStderr();
    // With the bound at 5 s the same offset is now too large: the first sample enters UTC_STEP and
    // the other three are refused with a single message.
    run_samples(g, {5.2, 5.2, 5.2, 5.2});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "m12_0: offset 5.200000 s beyond the step bound of 5 s, step refused\n");
    EXPECT_EQ(fake.settimes, 2);
}

// "show clock" and "source table": the state at a glance, before a source
// and once locked to one.
TEST_F(ClockState, TrackingViewAndSourceTable)
{
    init_tracking(ctx_);
    ConfigAdd(nullptr, "source", source_source, "Source selection");
    testing::internal::CaptureStderr();
    init_watch(ctx_, "/nonexistent", "/nonexistent"); // only pll_locked is of interest
    testing::internal::GetCapturedStderr();
    auto leds = [this] { watch_timer(ctx_, nullptr, evNowTime(), evConsTime(1, 0)); };
    // Cuts out one line of the answer, from the first place the label is found to the end of that
    // line, so a failure shows the line and not the whole view. A missing label gives text that no
    // expected line equals.
    auto line = [](const std::string &text, const std::string &label) {
        size_t at = text.find(label);
        return at == std::string::npos ? std::string("(missing)")
                                       : text.substr(at, text.find('\n', at) - at);
    };
    // The view is asked after a tick and the LED timer, so that the state and pll_locked both
    // describe the same second.
    tick();
    leds();
    Answer a = command("show clock");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(line(a.out, "Clock state"), "Clock state      : <nosrc>");
    EXPECT_EQ(line(a.out, "Source "), "Source           : none");
    EXPECT_EQ(line(a.out, "Reference ID"), "Reference ID     : none");
    EXPECT_EQ(line(a.out, "Time served"), "Time served      : no (no source is followed)");
    EXPECT_EQ(line(a.out, "Leap status"), "Leap status      : not synchronised");
    EXPECT_EQ(command("source table").out,
              "  Name                            State        Votes  Los/Timeout  Update   Last offset      Age\n"
              "* selected; Los: seconds since the last measurement, lost beyond the timeout\n");

    struct source *g = utc_source("m12_0", 2, "GPS");
    SourceParam(g, SRC_LOS_TIMEOUT, 15);
    // The third tick reaches the lock and the fourth stays in it. 2 us is small enough never to
    // step, and it shows whether the offset is printed with its sign and nanoseconds.
    for (int k = 0; k < 4; k++) {
        measure(g, 2e-6);
        tick();
    }
    leds();
    ASSERT_EQ(clk_state, UTC_LOCK);
    a = command("show clock");
    EXPECT_EQ(line(a.out, "Clock state"), "Clock state      : <utc_lock>");
    EXPECT_EQ(line(a.out, "Source "), "Source           : m12_0 (GPS receiver)");
    EXPECT_EQ(line(a.out, "System offset"), "System offset    : +0.000002000 s (the clock is ahead)");
    EXPECT_EQ(line(a.out, "Stratum"), "Stratum          : 1");
    EXPECT_EQ(line(a.out, "Reference ID"), "Reference ID     : GPS");
    EXPECT_EQ(line(a.out, "Time served"), "Time served      : yes");
    EXPECT_EQ(line(a.out, "Leap status"), "Leap status      : normal");
    char freq[64];
    // The frequency is whatever the loop arrived at, so the expected text is made from
    // pll_frequency instead of a fixed number.
    snprintf(freq, sizeof freq, "Frequency        : %+.3f ppm", pll_frequency * 1e6);
    EXPECT_EQ(line(a.out, "Frequency"), freq);
    EXPECT_NE(line(a.out, "Reference time"), "(missing)");
    EXPECT_NE(line(a.out, "Uptime"), "(missing)");
    EXPECT_EQ(command("clock x").rc, -1) << "the view takes no words";
    a = command("source table");
    EXPECT_EQ(line(a.out, "* m12_0"), "* m12_0                           <UTC>         2.00  0/15    "
                                      "          0  +0.000002000  1 s");
    fini_watch(ctx_);
}

// What the tick publishes for readers of the status file beside the state:
// the newest sample, kept over ticks without a fresh one, the frequency
// handed to the kernel, what the server serves, the selector's choice.
TEST_F(ClockState, TheDisciplineAsServedIsPublishedEveryTick)
{
    struct source *g = utc_source("m12_0", 1, "GPS");
    SourceParam(g, SRC_DELAY, 0.002);
    // The last sample differs from the two before it, so publishing an older one would be noticed.
    const double deltas[] = {5.2, 5.2, 0.001, 0.001, 0.0005};
    for (double d : deltas) {
        measure(g, d);
        tick();
    }
    ASSERT_EQ(clk_state, UTC_LOCK);
    // Fetched once and read again after later ticks, so the tick has to update this same record in
    // place.
    const struct horlo_sysstat *st = clockstate_sysstat();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->ticks, 5u);
    EXPECT_EQ(st->steps, 1u);
    EXPECT_EQ(st->offset_valid, 1);
    EXPECT_EQ(st->offset, 0.0005);
    EXPECT_EQ(st->frequency, pll_frequency);
    EXPECT_NE(st->frequency, 0.0);
    EXPECT_EQ(std::memcmp(st->refid, "GPS", 4), 0);
    EXPECT_EQ(st->stratum, 1);
    EXPECT_EQ(st->precision, -29);
    EXPECT_EQ(st->root_delay, 0.002);
    EXPECT_EQ(st->selected, g->idx);
    // The ticks do not advance simulated time, so only the step moves the clock: 1700000000.9 -
    // 5.2 is 1699999995.7.
    EXPECT_NEAR(st->tick_utc, 1700000000.9 - 5.2, 0.01) << "the system clock, after its step";
    // Silent: the last sample stays while the source is followed; lost, the
    // state coasts and no offset is published.
    tick();
    EXPECT_EQ(st->offset_valid, 1);
    EXPECT_EQ(st->offset, 0.0005);
    // One silent tick has passed already; the lock ends on the 61st and COAST comes on the 62nd,
    // so 61 more are needed. The upper limit keeps the loop from running forever if the state is
    // never reached.
    for (int i = 0; i < 62 && clk_state != COAST; i++)
        tick();
    ASSERT_EQ(clk_state, COAST);
    EXPECT_EQ(st->offset_valid, 0);
    EXPECT_EQ(st->selected, 0u);
    EXPECT_EQ(std::memcmp(st->refid, "LOCL", 4), 0);
}

} // namespace
