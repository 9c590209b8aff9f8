// Time helpers, the time bases of evNowTime and evUTCTime, options, and the
// simulated clock's handling of descriptors.
#include <gtest/gtest.h>

#include "eventlib.h"
#include "evsim.h"
#include "fake_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

struct Arith {
    timespec a, b, sum, diff;
    int cmp;
};

TEST(EvTime, ArithmeticNormalises)
{
    const Arith cases[] = {
        {{1, 600000000}, {2, 500000000}, {4, 100000000}, {-1, 100000000}, -1},
        {{5, 0}, {0, 1}, {5, 1}, {4, 999999999}, 1},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}, 0},
        {{-1, 500000000}, {0, 700000000}, {0, 200000000}, {-2, 800000000}, -1},
        // Unnormalised inputs count by their value.
        {{1, 1500000000}, {0, -200000000}, {2, 300000000}, {2, 700000000}, 1},
    };
    for (const Arith &c : cases) {
        const timespec s = evAddTime(c.a, c.b), d = evSubTime(c.a, c.b);
        EXPECT_EQ(s.tv_sec, c.sum.tv_sec);
        EXPECT_EQ(s.tv_nsec, c.sum.tv_nsec);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_nsec, c.diff.tv_nsec);
        EXPECT_EQ(evCmpTime(c.a, c.b), c.cmp);
        EXPECT_EQ(evCmpTime(c.b, c.a), -c.cmp);
    }
    const timespec t = evConsTime(3, -1);
    EXPECT_EQ(t.tv_sec, 2);
    EXPECT_EQ(t.tv_nsec, 999999999);
}

// Seconds become the nearest nanosecond; a negative span keeps its
// nanoseconds in [0, 1e9) and is the exact negation of its magnitude's.
TEST(EvTime, SecondsRoundToTheNearestNanosecond)
{
    constexpr time_t TMAX = std::numeric_limits<time_t>::max();
    constexpr time_t TMIN = std::numeric_limits<time_t>::min();
    const struct {
        double s;
        timespec t;
    } cases[] = {
        {0.0, {0, 0}},
        {-0.0, {0, 0}},
        {1.5, {1, 500000000}},
        {-0.25, {-1, 750000000}},
        {1e-10, {0, 0}},
        {-1e-10, {0, 0}},
        {0.9999999999, {1, 0}},       // rounds up into the next second
        {-0.9999999999, {-1, 0}},
        {-1e-9, {-1, 999999999}},
        {1.000000002, {1, 2}},        // the product of the fraction lies just below 2
        {-1.000000002, {-2, 999999998}},
        {0.145, {0, 145000000}},
        {1700000000.25, {1700000000, 250000000}},
        {9.2e18, {9200000000000000000, 0}},
        {1e300, {TMAX, 999999999}},   // beyond time_t: the longest span
        {-1e300, {TMIN, 1}},
        {INFINITY, {TMAX, 999999999}},
        {-INFINITY, {TMIN, 1}},
        {NAN, {0, 0}},
    };
    for (const auto &c : cases) {
        const timespec t = evSecTime(c.s);
        EXPECT_EQ(t.tv_sec, c.t.tv_sec) << c.s;
        EXPECT_EQ(t.tv_nsec, c.t.tv_nsec) << c.s;
    }
}

timespec fake_now = {1700000000, 123456789};
int fake_reads = 0;
int fake_gettime(timespec *ts)
{
    ++fake_reads;
    *ts = fake_now;
    return 0;
}

class EvTimeSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::fake_platform().clock_gettime_real = fake_gettime;
        fake_reads = 0;
    }
    void TearDown() override
    {
        evSetOption(nullptr, "monotime", 0);
        evSimDisable();
    }
};

TEST_F(EvTimeSeam, UtcTimeReadsThePlatformSeam)
{
    const timespec u = evUTCTime();
    EXPECT_EQ(u.tv_sec, fake_now.tv_sec);
    EXPECT_EQ(u.tv_nsec, fake_now.tv_nsec);
    EXPECT_EQ(fake_reads, 1);
}

TEST_F(EvTimeSeam, NowTimeFollowsTheOptionAndTheSimulatedClock)
{
    // Without "monotime" the timers run on the UTC clock.
    ASSERT_EQ(evSetOption(nullptr, "monotime", 0), 0);
    EXPECT_EQ(evCmpTime(evNowTime(), fake_now), 0);

    ASSERT_EQ(evSetOption(nullptr, "monotime", 1), 0);
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const timespec diff = evSubTime(evNowTime(), mono);
    EXPECT_GE(evCmpTime(diff, evConsTime(0, 0)), 0);
    EXPECT_LT(evCmpTime(diff, evConsTime(1, 0)), 0);
    const int reads = fake_reads;

    evSimEnable(evConsTime(42, 5));
    EXPECT_EQ(evCmpTime(evNowTime(), evConsTime(42, 5)), 0);
    EXPECT_EQ(evSimActive(), 1);
    EXPECT_EQ(fake_reads, reads);
    // UTC stays on the platform even in simulated time.
    EXPECT_EQ(evCmpTime(evUTCTime(), fake_now), 0);
}

TEST(EvTimeOption, UnknownOptionIsRefused)
{
    errno = 0;
    EXPECT_EQ(evSetOption(nullptr, "no-such-option", 1), -1);
    EXPECT_TRUE(errno == ENOENT || errno == EINVAL);
    EXPECT_EQ(evSetOption(nullptr, nullptr, 1), -1);
}

// In simulated time a ready descriptor runs without time moving, and time
// only jumps to the next timer when nothing is ready.
TEST(EvTimeSim, ReadyDescriptorRunsBeforeTimeAdvances)
{
    evSimEnable(evConsTime(100, 0));
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct State {
        int p[2] = {-1, -1};
        evFileID id{};
        std::vector<timespec> reads, ticks;
    } st;
    st.p[0] = p[0];
    st.p[1] = p[1];
    ASSERT_EQ(write(p[1], "a", 1), 1);
    ASSERT_EQ(evSelectFD(ctx, p[0], EV_READ,
                         [](evContext, void *u, int fd, int) {
                             auto *s = static_cast<State *>(u);
                             char ch;
                             if (read(fd, &ch, 1) == 1)
                                 s->reads.push_back(evNowTime());
                         },
                         &st, &st.id), 0);
    // Each tick writes one byte, which is read at the tick's own instant.
    ASSERT_EQ(evSetTimer(ctx,
                         [](evContext, void *u, timespec, timespec) {
                             auto *s = static_cast<State *>(u);
                             s->ticks.push_back(evNowTime());
                             if (s->ticks.size() == 1) {
                                 EXPECT_EQ(write(s->p[1], "b", 1), 1);
                             }
                         },
                         &st, evConsTime(110, 0), evConsTime(5, 0), nullptr), 0);
    ASSERT_EQ(evSimRunUntil(ctx, evConsTime(121, 0)), 0);
    ASSERT_EQ(st.reads.size(), 2u);
    EXPECT_EQ(evCmpTime(st.reads[0], evConsTime(100, 0)), 0);
    EXPECT_EQ(evCmpTime(st.reads[1], evConsTime(110, 0)), 0);
    ASSERT_EQ(st.ticks.size(), 3u); // 110, 115, 120
    EXPECT_EQ(evCmpTime(evSimElapsed(), evConsTime(21, 0)), 0);

    // Destroying a context with a live watch gives the descriptor back.
    evDestroy(ctx);
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);

    // With only a watch left, running until a time moves the clock there.
    ASSERT_EQ(evCreate(&ctx), 0);
    evFileID id;
    ASSERT_EQ(evSelectFD(ctx, p[0], EV_READ, [](evContext, void *, int, int) {}, nullptr, &id), 0);
    ASSERT_EQ(evSimRunUntil(ctx, evConsTime(200, 0)), 0);
    EXPECT_EQ(evCmpTime(evNowTime(), evConsTime(200, 0)), 0);
    evDestroy(ctx);
    close(p[0]);
    close(p[1]);
    evSimDisable();
}

// A descriptor that is always ready (/dev/null, a regular file) does not
// stop simulated time: the loop keeps serving it, and the timers still run
// at their due times, as they do on the real clock.
TEST(EvTimeSim, AlwaysReadyDescriptorDoesNotStopTime)
{
    evSimEnable(evConsTime(100, 0));
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct State {
        evFileID id{};
        long calls = 0;
        bool gave_up = false;
        std::vector<timespec> instants, ticks;
    } st;
    ASSERT_EQ(evSelectFD(ctx, fd, EV_READ,
                         [](evContext c, void *u, int, int) {
                             auto *s = static_cast<State *>(u);
                             const timespec now = evNowTime();
                             if (s->instants.empty() || evCmpTime(s->instants.back(), now) != 0)
                                 s->instants.push_back(now);
                             // Bounds the test should time stand still.
                             if (++s->calls == 1000000) {
                                 s->gave_up = true;
                                 evDeselectFD(c, s->id);
                             }
                         },
                         &st, &st.id), 0);
    ASSERT_EQ(evSetTimer(ctx,
                         [](evContext, void *u, timespec due, timespec) {
                             auto *s = static_cast<State *>(u);
                             EXPECT_EQ(evCmpTime(evNowTime(), due), 0);
                             s->ticks.push_back(due);
                         },
                         &st, evConsTime(101, 0), evConsTime(1, 0), nullptr), 0);
    ASSERT_EQ(evSimRunUntil(ctx, evConsTime(105, 0)), 0);
    EXPECT_FALSE(st.gave_up) << "simulated time stood still";
    EXPECT_EQ(evCmpTime(evNowTime(), evConsTime(105, 0)), 0);
    ASSERT_EQ(st.ticks.size(), 4u); // 101, 102, 103, 104
    for (size_t i = 0; i < st.ticks.size(); ++i)
        EXPECT_EQ(evCmpTime(st.ticks[i], evConsTime(101 + static_cast<time_t>(i), 0)), 0) << i;
    // The descriptor was served at the start and at every tick's instant.
    ASSERT_GE(st.instants.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(evCmpTime(st.instants[i], evConsTime(100 + static_cast<time_t>(i), 0)), 0) << i;
    evDestroy(ctx);
    close(fd);
    evSimDisable();
}

} // namespace
