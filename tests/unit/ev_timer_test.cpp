// Timers of the event library, run on the simulated-time backend so that
// due times are exact and long runs take no real time.
#include <gtest/gtest.h>

#include "eventlib.h"
#include "evsim.h"

#include <errno.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

const timespec START = {5000, 0};

timespec at(double seconds_after_start)
{
    return evAddTime(START, evSecTime(seconds_after_start));
}

bool same(timespec a, timespec b) { return evCmpTime(a, b) == 0; }

struct Fired {
    timespec due, inter, now;
};

// A timer whose callback records each run and then does whatever the test
// asks of it.
struct Probe {
    evTimerID id{};
    std::vector<Fired> runs;
    std::function<void(evContext, Probe &, timespec, timespec)> action;

    static void cb(evContext ctx, void *uap, timespec due, timespec inter)
    {
        auto *p = static_cast<Probe *>(uap);
        p->runs.push_back({due, inter, evNowTime()});
        if (p->action)
            p->action(ctx, *p, due, inter);
    }
};

class EvTimerSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        evSimEnable(START);
        ASSERT_EQ(evCreate(&ctx), 0);
    }
    void TearDown() override
    {
        evDestroy(ctx);
        evSimSetHook(nullptr, nullptr);
        evSimDisable();
    }
    void arm(Probe &p, timespec due, timespec inter, bool rate)
    {
        ASSERT_EQ(evSetTimer(ctx, Probe::cb, &p, due, inter, &p.id), 0);
        if (rate) {
            ASSERT_EQ(evConfigTimer(ctx, p.id, "rate", 1), 0);
        }
    }
    evContext ctx{};
};

TEST_F(EvTimerSim, RateModeKeepsPhaseOverTenThousandPeriods)
{
    Probe second, odd;
    arm(second, at(0.25), evConsTime(1, 0), true);
    // A second timer with an interval that is no divisor of the first, so
    // the heap reorders them constantly.
    arm(odd, at(0.1), evConsTime(0, 700000000), true);
    ASSERT_EQ(evSimRunUntil(ctx, at(10000.3)), 0);

    ASSERT_EQ(second.runs.size(), 10001u);
    for (size_t k = 0; k < second.runs.size(); ++k) {
        const timespec want = evAddTime(at(0.25), evConsTime(static_cast<time_t>(k), 0));
        ASSERT_TRUE(same(second.runs[k].due, want)) << "run " << k;
        ASSERT_TRUE(same(second.runs[k].now, want)) << "run " << k;
        ASSERT_TRUE(same(second.runs[k].inter, evConsTime(1, 0)));
    }
    ASSERT_EQ(odd.runs.size(), 14286u); // 0.1 + 0.7 k <= 10000.3
    const timespec last = odd.runs.back().due;
    EXPECT_TRUE(same(last, evAddTime(at(0.1), evConsTime(9999, 500000000)))) << last.tv_sec << "." << last.tv_nsec;
}

// A periodic timer armed 5.5 s in the past shows the two modes apart: rate
// mode runs every missed period back to back, interval mode re-arms from
// the time of the run.
struct ModeCase {
    const char *param;
    std::vector<double> dues; // after start, of the first runs
    std::vector<double> nows;
};

class EvTimerModes : public EvTimerSim, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EvTimerModes, NextDueFollowsMode)
{
    const ModeCase &mc = GetParam();
    Probe p;
    arm(p, at(-5.5), evConsTime(1, 0), false);
    if (mc.param) {
        ASSERT_EQ(evConfigTimer(ctx, p.id, mc.param, 0), 0);
    }
    ASSERT_EQ(evSimRunUntil(ctx, at(2.6)), 0);
    ASSERT_EQ(p.runs.size(), mc.dues.size());
    for (size_t i = 0; i < mc.dues.size(); ++i) {
        EXPECT_TRUE(same(p.runs[i].due, at(mc.dues[i]))) << "run " << i;
        EXPECT_TRUE(same(p.runs[i].now, at(mc.nows[i]))) << "run " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EvTimerModes,
    ::testing::Values(
        // The value of "rate" is not looked at: the DCF77 sampler passes 0.
        ModeCase{"rate", {-5.5, -4.5, -3.5, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5},
                 {0, 0, 0, 0, 0, 0, 0.5, 1.5, 2.5}},
        ModeCase{nullptr, {-5.5, 1, 2}, {0, 1, 2}},
        ModeCase{"interval", {-5.5, 1, 2}, {0, 1, 2}}));

TEST_F(EvTimerSim, ConfigRejectsUnknownParameterAndStaleId)
{
    Probe p;
    arm(p, at(1), evConsTime(0, 0), false);
    errno = 0;
    EXPECT_EQ(evConfigTimer(ctx, p.id, "burst", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(evConfigTimer(ctx, p.id, nullptr, 1), -1);
    ASSERT_EQ(evClearTimer(ctx, p.id), 0);
    EXPECT_EQ(evConfigTimer(ctx, p.id, "rate", 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The selection tick re-phases itself from its callback: it resets its own
// due time to t0 - x and relies on the next run falling at that due + inter.
TEST_F(EvTimerSim, ResetInsideCallbackRephasesRateTimer)
{
    Probe p;
    const timespec back = evConsTime(0, 300000000);
    p.action = [&back](evContext c, Probe &self, timespec due, timespec) {
        if (self.runs.size() <= 3) {
            ASSERT_EQ(evResetTimer(c, self.id, Probe::cb, &self, evSubTime(due, back), evConsTime(1, 0)), 0);
        }
    };
    arm(p, at(1), evConsTime(1, 0), true);
    ASSERT_EQ(evSimRunUntil(ctx, at(5.5)), 0);
    const std::vector<double> want = {1, 1.7, 2.4, 3.1, 4.1, 5.1};
    ASSERT_EQ(p.runs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(p.runs[i].due, at(want[i]))) << "run " << i;
}

// The LED timer and the DCF77 sampler keep their due and change the
// interval: the next run is due + the new interval.
TEST_F(EvTimerSim, ResetOfIntervalInsideCallbackAppliesToNextRun)
{
    Probe p;
    p.action = [](evContext c, Probe &self, timespec due, timespec) {
        const timespec inter = self.runs.size() % 2 ? evConsTime(0, 250000000) : evConsTime(2, 0);
        ASSERT_EQ(evResetTimer(c, self.id, Probe::cb, &self, due, inter), 0);
    };
    arm(p, at(0), evConsTime(1, 0), true);
    ASSERT_EQ(evSimRunUntil(ctx, at(5)), 0);
    const std::vector<double> want = {0, 0.25, 2.25, 2.5, 4.5, 4.75};
    ASSERT_EQ(p.runs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(p.runs[i].due, at(want[i]))) << "run " << i;
}

TEST_F(EvTimerSim, ClearInsideOwnCallbackStopsPeriodicTimer)
{
    Probe p;
    p.action = [](evContext c, Probe &self, timespec, timespec) {
        if (self.runs.size() == 3) {
            ASSERT_EQ(evClearTimer(c, self.id), 0);
            // A second clear or a reset of the cleared timer is refused.
            EXPECT_EQ(evClearTimer(c, self.id), -1);
            EXPECT_EQ(evResetTimer(c, self.id, Probe::cb, &self, evConsTime(0, 0), evConsTime(1, 0)), -1);
        }
    };
    arm(p, at(0), evConsTime(1, 0), true);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(p.runs.size(), 3u);
    EXPECT_EQ(evClearTimer(ctx, p.id), -1);
}

TEST_F(EvTimerSim, OneShotFiresOnceAndItsIdGoesAway)
{
    Probe p;
    arm(p, evConsTime(0, 0), evConsTime(0, 0), false); // {0,0}: now
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_TRUE(same(p.runs[0].due, START));
    errno = 0;
    EXPECT_EQ(evClearTimer(ctx, p.id), -1);
    EXPECT_TRUE(errno == ENOENT || errno == EINVAL);
    EXPECT_EQ(evResetTimer(ctx, p.id, Probe::cb, &p, at(1), evConsTime(0, 0)), -1);
}

TEST_F(EvTimerSim, OneShotResetFromOwnCallbackRearms)
{
    Probe p;
    p.action = [](evContext c, Probe &self, timespec due, timespec) {
        if (self.runs.size() < 3) {
            ASSERT_EQ(evResetTimer(c, self.id, Probe::cb, &self, evAddTime(due, evConsTime(2, 0)), evConsTime(0, 0)), 0);
        }
    };
    arm(p, at(1), evConsTime(0, 0), false);
    EXPECT_EQ(evMainLoop(ctx), -1);
    ASSERT_EQ(p.runs.size(), 3u);
    EXPECT_TRUE(same(p.runs[1].due, at(3)));
    EXPECT_TRUE(same(p.runs[2].due, at(5)));
    EXPECT_TRUE(same(evNowTime(), at(5)));
}

TEST_F(EvTimerSim, CallbackMayClearAnotherDueTimerAndStaleIdsAreRefused)
{
    Probe first, second, later, keepalive;
    arm(keepalive, at(100), evConsTime(0, 0), false);
    first.action = [&second](evContext c, Probe &, timespec, timespec) {
        ASSERT_EQ(evClearTimer(c, second.id), 0);
    };
    // Equal due times run in the order they were armed.
    arm(first, at(1), evConsTime(0, 0), false);
    arm(second, at(1), evConsTime(0, 0), false);
    ASSERT_EQ(evSimRunUntil(ctx, at(2)), 0);
    EXPECT_EQ(first.runs.size(), 1u);
    EXPECT_EQ(second.runs.size(), 0u);

    // A new timer may take the slot of the cleared one; the old ID must not
    // reach it.
    arm(later, at(3), evConsTime(0, 0), false);
    EXPECT_EQ(evClearTimer(ctx, second.id), -1);
    EXPECT_EQ(evClearTimer(ctx, first.id), -1);
    EXPECT_EQ(evClearTimer(ctx, evTimerID{reinterpret_cast<void *>(0x7fff12345678)}), -1);
    EXPECT_EQ(evClearTimer(ctx, evTimerID{nullptr}), -1);
    ASSERT_EQ(evSimRunUntil(ctx, at(4)), 0);
    EXPECT_EQ(later.runs.size(), 1u);
}

// Many timers armed, reset and cleared at random: every surviving timer runs
// once, at its due time, in due order.
TEST_F(EvTimerSim, RandomTimersRunInDueOrder)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<long> ns(0, 100000000000L);
    constexpr int TIMERS = 2000;
    std::vector<Probe> probes(TIMERS);
    std::vector<timespec> want(TIMERS);
    std::vector<bool> alive(TIMERS, true);
    std::vector<int> order;
    for (int i = 0; i < TIMERS; ++i) {
        want[i] = evAddTime(START, evConsTime(0, ns(rng)));
        probes[i].action = [&order, i](evContext, Probe &, timespec, timespec) { order.push_back(i); };
        arm(probes[i], want[i], evConsTime(0, 0), false);
    }
    for (int i = 0; i < TIMERS; i += 3) {
        ASSERT_EQ(evClearTimer(ctx, probes[i].id), 0);
        alive[i] = false;
    }
    for (int i = 1; i < TIMERS; i += 5) {
        if (!alive[i])
            continue;
        want[i] = evAddTime(START, evConsTime(0, ns(rng)));
        ASSERT_EQ(evResetTimer(ctx, probes[i].id, Probe::cb, &probes[i], want[i], evConsTime(0, 0)), 0);
    }
    EXPECT_EQ(evMainLoop(ctx), -1);
    for (int i = 0; i < TIMERS; ++i) {
        ASSERT_EQ(probes[i].runs.size(), alive[i] ? 1u : 0u) << i;
        if (alive[i]) {
            ASSERT_TRUE(same(probes[i].runs[0].due, want[i])) << i;
        }
    }
    for (size_t k = 1; k < order.size(); ++k)
        ASSERT_LE(evCmpTime(want[order[k - 1]], want[order[k]]), 0) << k;
}

TEST_F(EvTimerSim, RunUntilStopsBeforeTimersDueAtTheLimit)
{
    Probe p;
    std::vector<timespec> hooks;
    evSimSetHook([](timespec now, void *arg) { static_cast<std::vector<timespec> *>(arg)->push_back(now); }, &hooks);
    arm(p, at(1), evConsTime(1, 0), true);
    ASSERT_EQ(evSimRunUntil(ctx, at(5)), 0);
    EXPECT_EQ(p.runs.size(), 4u); // 1, 2, 3, 4; the one due at 5 waits
    EXPECT_TRUE(same(evNowTime(), at(5)));
    EXPECT_TRUE(same(evSimElapsed(), evConsTime(5, 0)));
    // The hook saw every advance: 1, 2, 3, 4 and the stop at 5.
    ASSERT_EQ(hooks.size(), 5u);
    EXPECT_TRUE(same(hooks.back(), at(5)));

    ASSERT_EQ(evSimRunUntil(ctx, at(5)), 0);
    EXPECT_EQ(p.runs.size(), 4u);
    ASSERT_EQ(evSimRunUntil(ctx, at(5.5)), 0);
    ASSERT_EQ(p.runs.size(), 5u);
    EXPECT_TRUE(same(p.runs.back().now, at(5)));
    EXPECT_TRUE(same(evNowTime(), at(5.5)));
}

TEST_F(EvTimerSim, RunUntilEndsEarlyWhenNothingIsLeft)
{
    Probe p;
    arm(p, at(1), evConsTime(0, 0), false);
    errno = 0;
    EXPECT_EQ(evSimRunUntil(ctx, at(10)), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(p.runs.size(), 1u);
    EXPECT_TRUE(same(evNowTime(), at(1)));
}

TEST(EvTimerSimOff, RunUntilNeedsTheSimulatedClock)
{
    evContext ctx;
    ASSERT_EQ(evCreate(&ctx), 0);
    EXPECT_EQ(evSimRunUntil(ctx, evConsTime(1, 0)), -1);
    evDestroy(ctx);
}

// A callback that clears its own timer may arm a new one at once (it can
// take the freed slot): the new timer runs, the cleared one never again.
TEST_F(EvTimerSim, CallbackClearsItselfAndArmsASuccessor)
{
    Probe first, successor;
    first.action = [&successor](evContext c, Probe &self, timespec, timespec) {
        ASSERT_EQ(evClearTimer(c, self.id), 0);
        ASSERT_EQ(evSetTimer(c, Probe::cb, &successor, evConsTime(0, 0), evConsTime(0, 0), &successor.id), 0);
    };
    arm(first, at(1), evConsTime(1, 0), true);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(first.runs.size(), 1u);
    ASSERT_EQ(successor.runs.size(), 1u);
    EXPECT_TRUE(same(successor.runs[0].due, at(1)));
    EXPECT_TRUE(same(successor.runs[0].now, at(1)));
}

// Another timer's callback resets a pending timer to a due time that has
// already passed: it runs at once, without time moving on, with the due
// time it was given.
TEST_F(EvTimerSim, ResetOfAnotherTimerIntoThePastRunsAtOnce)
{
    Probe target, resetter;
    resetter.action = [&target](evContext c, Probe &, timespec, timespec) {
        ASSERT_EQ(evResetTimer(c, target.id, Probe::cb, &target, at(0.5), evConsTime(0, 0)), 0);
    };
    arm(target, at(10), evConsTime(10, 0), false);
    arm(resetter, at(2.5), evConsTime(0, 0), false);
    errno = 0;
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(target.runs.size(), 1u) << "now a one-shot";
    EXPECT_TRUE(same(target.runs[0].due, at(0.5)));
    EXPECT_TRUE(same(target.runs[0].now, at(2.5)));
}

// A timer armed from a callback for a time before the other pending timers
// runs before them.
TEST_F(EvTimerSim, TimerArmedDuringDispatchTakesItsPlace)
{
    Probe a, inserted, c;
    std::vector<char> order;
    a.action = [&](evContext cx, Probe &, timespec, timespec) {
        order.push_back('a');
        ASSERT_EQ(evSetTimer(cx, Probe::cb, &inserted, at(1.5), evConsTime(0, 0), &inserted.id), 0);
    };
    inserted.action = [&](evContext, Probe &, timespec, timespec) { order.push_back('i'); };
    c.action = [&](evContext, Probe &, timespec, timespec) { order.push_back('c'); };
    arm(a, at(1), evConsTime(0, 0), false);
    arm(c, at(2), evConsTime(0, 0), false);
    EXPECT_EQ(evMainLoop(ctx), -1);
    EXPECT_EQ(std::string(order.begin(), order.end()), "aic");
    ASSERT_EQ(inserted.runs.size(), 1u);
    EXPECT_TRUE(same(inserted.runs[0].now, at(1.5)));
}

} // namespace
