// Source registry: record set-up, measurements, parameters, the timelines
// of the per-tick update, end-of-tick housekeeping and the source listing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "../../main/internal.h"
#include "fake_platform.h"

namespace {

// Exercises the source registry by calling its functions directly, with no event loop running. A
// test adds records, hands them measurements or parameters, then plays the passing seconds by
// kicking the records in the list. A measurement waits in its record until the next kick, which
// moves it into the timelines and restarts the loss counter, so checks on those come after a kick.
// The clock stands still at fake_now, which makes the delta that SourceTick computes repeatable.
// Set-up and tear-down build and finish the subsystems around every test, so numbering and the
// list start afresh.
struct timespec fake_now;

int fake_gettime(struct timespec *ts)
{
    *ts = fake_now;
    return 0;
}

void use_fake_clock() { harness::use_fake_clock(fake_gettime); }

// The fraction counts units of 2^-64 s: 1 << 63 is half a second, 1 << 62 a quarter and 3 << 62
// three quarters, all exact in binary, so expected values need no tolerance for the timestamp.
struct ts bintime(int32_t sec, uint64_t frac)
{
    struct ts t {};
    t.fmt = TS_BINTIME;
    t.ts.bt.sec = sec;
    t.ts.bt.frac = frac;
    return t;
}

class Source : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            once = true;
        }
    }
    void SetUp() override
    {
        use_fake_clock();
        // 1000.3 s: the UTC cases of SourceTick depend on this second and on the fraction being
        // below one half.
        fake_now = {1000, 300000000};
        init_config(evContext{});
        init_log(evContext{});
        // Made after init_log because it hangs below Ldebug, and made again for each test because
        // tear-down finishes the log.
        Lsource = LogNewHandle(Ldebug, "source");
        // ListingForms leaves this pointing at a record of its own registry, which tear-down
        // finishes; the next test must not inherit it.
        selsrc = nullptr;
    }
    void TearDown() override { fini_subsystems(evContext{}); }
    // Plays one second for the records in the list. Marking deleted sources lost and housekeeping
    // are separate steps of the tick that do not happen here; tests that need them call them
    // afterwards.
    static void kick_all()
    {
        for (struct source_link *l = sources; l; l = l->next)
            timer_kick(l->src);
    }
    // The timestamp is the same at every call, so only the delta and the state tell measurements
    // apart. Nothing reaches the timelines until the next kick.
    static void measure(struct source *s, double delta, enum src_state_e st = SRC_UTC)
    {
        struct ts t = bintime(1000, 0);
        SourceDelta(s, &t, delta, st);
    }
    // Runs the listing command into a memory stream and returns its text. The words select the
    // form: none gives the short one, and \"x\" and \"long\" add detail.
    static std::string listing(std::vector<const char *> words)
    {
        // The command gets an argv-style array, which ends with a null pointer; the vector is
        // taken by value so that it can be appended to here.
        words.push_back(nullptr);
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        int rc = source_source(evContext{}, f, nullptr, const_cast<char **>(words.data()), 0);
        // Closing comes before reading: open_memstream settles buf and len only at a flush or
        // close. The buffer then belongs to the caller, hence the free below.
        fclose(f);
        std::string out(buf, len);
        free(buf);
        EXPECT_EQ(rc, 0);
        return out;
    }
};

// A new record counts as lost before its first tick: los starts at 61, one past the timeout of 60.
// Names are cut to 31 characters, and the list keeps the order of creation.
TEST_F(Source, NewSourcesAreNumberedInvalidLostAndListedInOrder)
{
    struct source *a = SourceAdd("dcf77_%lu", 0UL);
    struct source *b = SourceAdd("%s", "a-name-that-is-much-longer-than-thirty-one-characters");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->idx, 10000u);
    EXPECT_EQ(b->idx, 10001u);
    EXPECT_STREQ(a->name, "dcf77_0");
    EXPECT_EQ(std::strlen(b->name), 31u);
    EXPECT_EQ(a->state, (uint32_t)SRC_INVALID);
    EXPECT_EQ(a->los_timeout, 60);
    EXPECT_EQ(a->los, 61);
    EXPECT_TRUE(SourceLost(a));
    EXPECT_EQ(a->flags, SRC_F_NEW);
    // ORing the three fields checks in one comparison that they are all zero.
    EXPECT_EQ(a->list[0] | a->list[1] | a->clk_sel, 0u);
    EXPECT_EQ(a->update_rate, 0);
    EXPECT_EQ(a->votes, 0.0);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(sources->src, a);
    EXPECT_EQ(sources->next->src, b);
    EXPECT_EQ(SourceLink(b), sources->next);
    EXPECT_EQ(SourceLink(nullptr), nullptr);
}

// Whole seconds mean something only for SRC_UTC; in the other states tried here they are dropped.
// The cut is toward zero and keeps the sign: -1.75 becomes -0.75, not 0.25.
TEST_F(Source, SourceDeltaKeepsOnlyTheFractionUnlessFullUtc)
{
    struct Case {
        double delta;
        enum src_state_e state;
        double stored;
    } cases[] = {
        {2.25, SRC_FRACTION, 0.25},  {-1.75, SRC_FRACTION, -0.75}, {2.25, SRC_UTC, 2.25},
        {-5.5, SRC_UTC, -5.5},       {3.125, SRC_LOS, 0.125},      {0.4, SRC_FRACTION, 0.4},
    };
    struct source *s = SourceAdd("s");
    for (const Case &c : cases) {
        // Cleared so that the SRC_F_DELTA seen below comes from this call and not from the case
        // before.
        s->flags = 0;
        struct ts t = {};
        t.fmt = TS_TIMESPEC;
        t.ts.ts.sec = 77;
        t.ts.ts.nsec = 0;
        SourceDelta(s, &t, c.delta, c.state);
        EXPECT_DOUBLE_EQ(s->last_delta, c.stored) << c.delta;
        EXPECT_EQ(s->state, (uint32_t)c.state);
        EXPECT_EQ(s->flags & SRC_F_DELTA, SRC_F_DELTA);
        EXPECT_EQ(t.fmt, (uint32_t)TS_BINTIME) << "the caller's timestamp is normalised";
        EXPECT_EQ(s->last_ts.fmt, (uint32_t)TS_BINTIME);
        EXPECT_EQ(s->last_ts.ts.bt.sec, 77);
    }
}

// A rejected call must leave no trace: no pending flag, no change of state, and after the kick an
// empty slot. A single NaN in the running sum s would spoil the mean from then on.
TEST_F(Source, SourceDeltaIgnoresMissingTimestampAndNonFiniteDelta)
{
    struct source *s = SourceAdd("s");
    SourceDelta(s, nullptr, 0.5, SRC_UTC);
    struct ts t = bintime(5, 0);
    SourceDelta(s, &t, NAN, SRC_UTC);
    SourceDelta(s, &t, INFINITY, SRC_FRACTION);
    EXPECT_EQ(s->flags & SRC_F_DELTA, 0u);
    EXPECT_EQ(s->state, (uint32_t)SRC_INVALID);
    EXPECT_EQ(s->last_delta, 0.0);
    kick_all();
    EXPECT_EQ(s->t[0].n, 0);
    EXPECT_EQ(s->t[0].s, 0.0);
}

// The line shows the delta before it is cut: 2.25 is printed in full for SRC_FRACTION although
// only 0.25 is stored. A zeroed timestamp prints as invalid and the measurement is logged all the
// same.
TEST_F(Source, SourceDeltaLogsTheMeasurementAsGiven)
{
    struct Case {
        struct ts ts;
        double delta;
        enum src_state_e state;
        const char *line;
    } cases[] = {
        {bintime(77, 1ULL << 63), 2.25, SRC_FRACTION,
         "SourceDelta(dcf77_0),         77.500000000  2.250000000 ( 2.250000000) <fraction>\n"},
        {bintime(1700000000, 0), -0.000123456, SRC_UTC,
         "SourceDelta(dcf77_0), 1700000000.000000000 -0.000123456 (-0.000123456) <UTC>\n"},
        {{}, 12.5, SRC_LOS,
         "SourceDelta(dcf77_0),  *invalid_timestamp* 12.500000000 (12.500000000) <LOS>\n"},
    };
    struct source *s = SourceAdd("dcf77_0");
    Lsource->flags |= LOG_F_ENABLE | LOG_F_STDOUT;
    for (Case &c : cases) {
        testing::internal::CaptureStdout();
        SourceDelta(s, &c.ts, c.delta, c.state);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    Lsource->flags &= ~(LOG_F_ENABLE | LOG_F_STDOUT);
}

TEST_F(Source, IgnoredMeasurementIsReportedWithoutASystemError)
{
    struct source *s = SourceAdd("m12_0");
    struct ts t = bintime(5, 0);
    testing::internal::CaptureStderr();
    // A stale errno is planted on purpose. The expected text ends without an error string, which
    // shows that the warning does not pick up whatever errno happens to hold.
    errno = EBADF;
    SourceDelta(s, &t, NAN, SRC_UTC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SourceDelta(m12_0): measurement nan ignored\n");
}

// The delta alone makes the measurement. With an unusable timestamp the loss counter still goes to
// 0 and the slot is valid; only the listing shows that the time is not known.
TEST_F(Source, InvalidTimestampIsStillAMeasurement)
{
    struct source *s = SourceAdd("s");
    struct ts t = {};
    t.fmt = TS_INVALID;
    SourceDelta(s, &t, 0.125, SRC_UTC);
    EXPECT_EQ(s->last_ts.fmt, (uint32_t)TS_INVALID);
    kick_all();
    EXPECT_EQ(s->los, 0);
    EXPECT_EQ(s->t[0].v[0], 1);
    EXPECT_EQ(listing({}), "Source s: votes 0.000000 flags <UTC> los 0/60 update 0\n"
                           "\tlast_ts  *invalid_timestamp* last_delta 0.125000000\n");
}

// For SRC_FRACTION only the place within the second counts: 0.75 s gives -0.25, being nearer to
// the next second, and 0.25 s gives 0.25. For SRC_UTC the clock's 1000.3 counts as second 1000, so
// 999.5 gives 0.5 and 1001.25 gives -1.25. SRC_FREQUENCY carries no phase and gives 0.
TEST_F(Source, SourceTickComputesTheDelta)
{
    struct Case {
        struct ts ts;
        enum src_state_e state;
        double delta;
    } cases[] = {
        {bintime(999, 3ULL << 62), SRC_FRACTION, -0.25}, // 0.75 s past a second
        {bintime(999, 1ULL << 62), SRC_FRACTION, 0.25},
        {bintime(999, 0), SRC_FRACTION, 0.0},
        {bintime(999, 1ULL << 63), SRC_UTC, 0.5},        // now is 1000.3
        {bintime(1001, 1ULL << 62), SRC_UTC, -1.25},
        {bintime(999, 1ULL << 62), SRC_FREQUENCY, 0.0},
    };
    struct source *s = SourceAdd("s");
    for (Case &c : cases) {
        SourceTick(s, &c.ts, c.state);
        EXPECT_DOUBLE_EQ(s->last_delta, c.delta);
        EXPECT_EQ(s->state, (uint32_t)c.state);
    }
    s->flags = 0;
    SourceTick(s, nullptr, SRC_UTC);
    EXPECT_EQ(s->flags & SRC_F_DELTA, 0u);
}

// hist0 is the smallest n with 2^n at or above the rate, held between 0 and 19: 64 gives 6, 65
// gives 7, 3 gives 2. The stored rate is cut to an integer and saturates, so 1e12 becomes
// 2147483647, and NaN becomes 0.
TEST_F(Source, UpdateRateSelectsTheMatchingTimeline)
{
    struct Case {
        double rate;
        int hist0;
        int update_rate;
    } cases[] = {
        {64, 6, 64},         {65, 7, 65},    {0.5, 0, 0},      {0, 0, 0},
        {-3, 0, -3},         {1, 0, 1},      {2, 1, 2},        {3, 2, 3},
        {4, 2, 4},           {524288, 19, 524288}, {524289, 19, 524289}, {1e12, 19, 2147483647},
        {NAN, 0, 0},
    };
    struct source *s = SourceAdd("s");
    for (const Case &c : cases) {
        s->flags = 0;
        SourceParam(s, SRC_UPDATE_RATE, c.rate);
        EXPECT_EQ(s->hist0, c.hist0) << c.rate;
        EXPECT_EQ(s->update_rate, c.update_rate) << c.rate;
        EXPECT_EQ(s->flags, SRC_F_PARAM);
    }
}

TEST_F(Source, SourceParamSetsEachField)
{
    struct source *s = SourceAdd("s");
    SourceParam(s, SRC_LOS_TIMEOUT, 61.9);
    SourceParam(s, SRC_VOTES, 1.5);
    SourceParam(s, SRC_DISPERSION, 0.25);
    SourceParam(s, SRC_DELAY, 0.125);
    SourceParam(s, SRC_STRATUM, 2.7);
    EXPECT_EQ(s->los_timeout, 61);
    // Loss means los above the timeout, not equal to it: 61.9 is cut to 61, and the starting los
    // of 61 no longer exceeds it.
    EXPECT_FALSE(SourceLost(s)) << "61 seconds of patience cover the start value";
    EXPECT_EQ(s->votes, 1.5);
    EXPECT_EQ(s->dispersion, 0.25);
    EXPECT_EQ(s->delay, 0.125);
    EXPECT_EQ(s->stratum, 2);

    // Snapshot for a parameter number the function does not handle. Comparing the whole record
    // catches a stray write to a field that this test does not name.
    struct source before = *s;
    s->flags = 0;
    before.flags = SRC_F_PARAM;
    SourceParam(s, static_cast<enum src_param_e>(6), 99);
    EXPECT_EQ(std::memcmp(s, &before, sizeof before), 0) << "only the flag changes";

    SourceRefid(s, "DCF");
    // Four bytes are compared, so the terminator after the three letters is covered too.
    EXPECT_EQ(std::memcmp(s->refid, "DCF", 4), 0);
}

// The counter starts at 61 and goes to 62 on a tick without data. A measurement brings it to 0 on
// its own tick, and two silent ticks then make 2. The four kicks leave tick at 8, so it advances
// by two per kick.
TEST_F(Source, LosCountsTicksWithoutMeasurement)
{
    struct source *s = SourceAdd("s");
    kick_all();
    EXPECT_EQ(s->los, 62);
    measure(s, 0.1);
    kick_all();
    EXPECT_EQ(s->los, 0);
    EXPECT_EQ(s->flags & SRC_F_DELTA, 0u);
    kick_all();
    kick_all();
    EXPECT_EQ(s->los, 2);
    EXPECT_EQ(s->tick, 8u);
}

// The second measurement overwrites the first before the kick collects it, so 0.1 never enters the
// sum.
TEST_F(Source, OnlyTheLastMeasurementOfASecondCounts)
{
    struct source *s = SourceAdd("s");
    measure(s, 0.1);
    measure(s, 0.2);
    kick_all();
    EXPECT_EQ(s->t[0].n, 1);
    EXPECT_DOUBLE_EQ(s->t[0].d[0], 0.2);
}

// A timeline holds eight slots, newest first, with their sum in s and the Allan deviation in a.
// The alternating case has second differences of 4e-6 in size, so the result is sqrt(16e-12 / 2),
// about 2.83e-6. A straight ramp has second differences of zero and hence no deviation. Two
// samples form no triple, and a stays at its default of 1.0.
TEST_F(Source, TimelineMeanAndAllanDeviation)
{
    struct Case {
        std::vector<double> deltas;
        double mean;
        double adev;
    } cases[] = {
        {{5e-3, 5e-3, 5e-3, 5e-3, 5e-3, 5e-3, 5e-3, 5e-3}, 5e-3, 0.0},
        {{1e-6, -1e-6, 1e-6, -1e-6, 1e-6, -1e-6, 1e-6, -1e-6}, 0.0, std::sqrt(5 * 16e-12 / 10)},
        // Ten samples: the two oldest have fallen out of the window.
        {{9, 9, 1, 2, 3, 4, 5, 6, 7, 8}, 4.5, 0.0},
        {{0.1, 0.3}, 0.2, 1.0},
    };
    for (const Case &c : cases) {
        // Drops the record of the case before, so that its samples cannot linger in the window.
        fini_source(evContext{});
        struct source *s = SourceAdd("s");
        for (double d : c.deltas) {
            measure(s, d);
            kick_all();
        }
        const struct timeline &t = s->t[0];
        EXPECT_EQ(t.n, std::min<int>(8, c.deltas.size()));
        EXPECT_NEAR(t.s / t.n, c.mean, 1e-12);
        EXPECT_NEAR(t.a, c.adev, 1e-12);
        EXPECT_DOUBLE_EQ(t.d[0], c.deltas.back());
    }
}

// Three valid samples are not enough: a second difference needs neighbours in time, and here an
// empty slot lies between each pair. The last tick is a gap, so slot 0 holds the marker.
TEST_F(Source, AllanDeviationNeedsThreeConsecutiveValidSlots)
{
    struct source *s = SourceAdd("s");
    // valid, gap, valid, gap, valid, gap: n = 3 but no triple.
    for (int k = 0; k < 6; k++) {
        if (k % 2 == 0)
            measure(s, 0.001 * k);
        kick_all();
    }
    EXPECT_EQ(s->t[0].n, 3);
    EXPECT_EQ(s->t[0].a, 1.0);
    EXPECT_EQ(s->t[0].d[0], TIMELINE_MARKER);
}

// Timeline i is refreshed every 2^i ticks, and a source that reports every 64 seconds fills
// timeline 6 without gaps. The loop includes tick 192, so measurements 0.001 to 0.004 arrive at
// ticks 0, 64, 128 and 192.
TEST_F(Source, SparseMeasurementsReachTheirOwnTimeline)
{
    struct source *s = SourceAdd("s");
    SourceParam(s, SRC_UPDATE_RATE, 64);
    for (int k = 0; k <= 3 * 64; k++) {
        if (k % 64 == 0)
            measure(s, 0.001 * (k / 64 + 1));
        kick_all();
    }
    const struct timeline &t6 = s->t[6];
    EXPECT_EQ(t6.n, 4);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(t6.v[k], 1);
        EXPECT_DOUBLE_EQ(t6.d[k], 0.001 * (4 - k));
    }
    EXPECT_EQ(t6.v[4], 0);
    EXPECT_EQ(s->t[0].n, 1) << "only the newest second is valid";
    // Timeline 5 is refreshed twice per measurement: every other slot is empty.
    const int want5[7] = {1, 0, 1, 0, 1, 0, 1};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(s->t[5].v[k], want5[k]) << k;
    // Timeline 7 was updated at ticks 0 and 128, carrying the newest sample.
    EXPECT_EQ(s->t[7].n, 2);
    // The sample of tick 192 is not here: timeline 7 is next due at tick 256, so its newest value
    // is the 0.003 of tick 128.
    EXPECT_DOUBLE_EQ(s->t[7].d[0], 0.003);
}

// The tick count belongs to the record and not to the registry. Otherwise b, added one second
// late, would miss its first refresh of the slower timelines and wait up to a full period for
// them.
TEST_F(Source, TimelinesOfEachSourceKeepTheirOwnPhase)
{
    struct source *a = SourceAdd("a");
    measure(a, 1);
    kick_all(); // a's first tick updates every timeline
    struct source *b = SourceAdd("b");
    measure(a, 2);
    measure(b, 3);
    kick_all(); // a: timeline 0 only; b: its first tick, every timeline
    EXPECT_EQ(a->t[0].n, 2);
    EXPECT_EQ(a->t[1].n, 1);
    EXPECT_DOUBLE_EQ(a->t[1].d[0], 1);
    for (int i = 0; i < NTIMELINE; i++)
        EXPECT_EQ(b->t[i].n, 1) << i;
}

// The argument decides about the samples: with 0 only the flags are cleared, with 1 the timelines
// are emptied as well. The tick count, the chosen timeline and the loss counter survive both, so a
// source keeps its phase and is not taken for lost.
TEST_F(Source, HousekeepingClearsTimelinesFlagsAndReleasesDeleted)
{
    struct source *a = SourceAdd("a");
    struct source *b = SourceAdd("b");
    struct source *c = SourceAdd("c");
    SourceParam(a, SRC_UPDATE_RATE, 4);
    measure(a, 0.5);
    kick_all();
    source_housekeeping(0);
    EXPECT_EQ(a->t[0].n, 1);
    EXPECT_EQ(a->flags, 0u);

    SourceRefid(b, "GPS");
    SourceDel(b);
    source_housekeeping(1);
    EXPECT_EQ(a->t[0].n, 0);
    EXPECT_EQ(a->t[0].v[0], 0);
    EXPECT_EQ(a->tick, 2u);
    EXPECT_EQ(a->hist0, 2);
    EXPECT_EQ(a->los, 0);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(sources->src, a);
    EXPECT_EQ(sources->next->src, c);
    EXPECT_EQ(sources->next->next, nullptr);
    EXPECT_EQ(SourceLink(b), nullptr);
    EXPECT_EQ(b->flags, SRC_F_DELETED) << "the released record keeps its last contents";
}

TEST_F(Source, DeletedSourcesAreForcedIntoLoss)
{
    struct source *a = SourceAdd("a");
    // With a timeout this large the source cannot become lost by counting, and the measurement
    // sets los to 0. The loss seen at the end can come only from the deletion.
    SourceParam(a, SRC_LOS_TIMEOUT, 1e12);
    measure(a, 0.5);
    kick_all();
    SourceDel(a);
    source_mark_deleted_lost();
    EXPECT_TRUE(SourceLost(a));
}

// The forms build on each other: the short one has the head and the last measurement, \"x\" adds
// parameters and the timeline, \"long\" adds the single samples. In the mask 11100000 each digit
// is a slot, newest first, and three ticks filled three of eight. Empty slots print as 13 blanks
// to keep the columns aligned.
TEST_F(Source, ListingForms)
{
    struct source *s = SourceAdd("dcf77_0");
    SourceParam(s, SRC_VOTES, 1);
    SourceParam(s, SRC_UPDATE_RATE, 1);
    SourceParam(s, SRC_STRATUM, 0);
    SourceParam(s, SRC_DELAY, 0.000125);
    SourceRefid(s, "DCF");
    for (int k = 0; k < 3; k++) {
        struct ts t = bintime(1000, 1ULL << 63);
        SourceDelta(s, &t, 0.25, SRC_UTC);
        kick_all();
    }
    // Added after the ticks, so it is listed in its starting state: los 61/60, no timestamp and no
    // timeline line.
    struct source *other = SourceAdd("m12_1");
    selsrc = s;

    const std::string first = "Source dcf77_0: votes 1.000000 flags <UTC> los 0/60 update 1 SELECTED\n";
    const std::string params = "\tstratum 0 delay 0.000125000 dispersion 0.000000000 refid [44 43 46 00]\n";
    const std::string last = "\tlast_ts       1000.500000000 last_delta 0.250000000\n";
    const std::string line0 = "     1: 11100000  0.250000000 0.000e+00";
    const std::string second = "Source m12_1: votes 0.000000 flags <invalid> los 61/60 update 0\n";
    const std::string second_params = "\tstratum 0 delay 0.000000000 dispersion 0.000000000 refid [00 00 00 00]\n";
    const std::string second_last = "\tlast_ts  *invalid_timestamp* last_delta 0.000000000\n";

    EXPECT_EQ(listing({}), first + last + second + second_last);
    EXPECT_EQ(listing({"x"}),
              first + params + last + line0 + "\n" + second + second_params + second_last);
    EXPECT_EQ(listing({"long"}), first + params + last + line0 +
                                     "  0.250000000  0.250000000  0.250000000" +
                                     std::string(5 * 13, ' ') + "\n" + second + second_params +
                                     second_last);
    (void)other;
}

} // namespace

// Beside each record, its counters: measurements taken, and the times the
// source went from heard to lost (not its loss at creation).
TEST_F(Source, CountersOfSamplesAndLossesBesideTheRecord)
{
    // The counters hang on the list link, not on the record, which is why these ticks go through
    // source_kick with the link.
    struct source *s = SourceAdd("s");
    struct source_link *l = SourceLink(s);
    ASSERT_NE(l->stat, nullptr);
    EXPECT_EQ(l->stat->idx, s->idx);
    for (int episode = 1; episode <= 2; episode++) {
        for (int i = 0; i < 3; i++) {
            measure(s, 0.1);
            source_kick(l);
        }
        // 70 silent ticks pass the timeout of 60 and stay beyond it for ten more, yet the episode
        // adds one loss: the change is counted, not the time spent lost.
        for (int i = 0; i < 70; i++)
            source_kick(l);
        EXPECT_EQ(l->stat->samples, 3u * episode);
        EXPECT_EQ(l->stat->losses, static_cast<uint32_t>(episode));
    }
    // A deleted source is forced into loss: no loss of its own.
    measure(s, 0.1);
    // The source is heard again here. Without this tick it would still be lost, and the forced
    // loss would be no change that could be miscounted.
    source_kick(l);
    SourceDel(s);
    source_mark_deleted_lost();
    EXPECT_EQ(l->stat->losses, 2u);
}
