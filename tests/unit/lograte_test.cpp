// Rate limits on warnings from outside input: a burst per second, then
// quiet, one summary line a minute, and a fresh start after it.
#include <gtest/gtest.h>

#include "../../main/internal.h"
#include "evsim.h"

#include <errno.h>

#include <string>

namespace {

class LogRateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_config(evContext{});
        init_log(evContext{});
        saved_ = Lwarn->flags;
        Lwarn->flags = LOG_F_ENABLE | LOG_F_STDOUT; // the lines, nothing else
        evSimEnable(evConsTime(1000, 0));
        ASSERT_EQ(evCreate(&ctx_), 0);
        // Something for the loop to wait for while time moves on.
        ASSERT_EQ(evSetTimer(ctx_, [](evContext, void *, struct timespec, struct timespec) {},
                             nullptr, evConsTime(0, 0), evConsTime(1, 0), &tick_), 0);
    }
    void TearDown() override
    {
        evDestroy(ctx_);
        evSimDisable();
        Lwarn->flags = saved_;
    }
    // Moves simulated time to `sec` seconds (and `ms` ms) after the start.
    void at(long sec, long ms = 0)
    {
        ASSERT_EQ(evSimRunUntil(ctx_, evAddTime(evConsTime(1000, 0),
                                                 evConsTime(sec, ms * 1000000))), 0);
    }
    // Offers `n` lines of the cause; returns what reached the log.
    std::string offer(struct lograte *r, int n, struct logh *h)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < n; i++)
            if (LogRate(r, h))
                Log(Lwarn, "line %d", i);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

    evContext ctx_{};
    evTimerID tick_{};
    unsigned saved_ = 0;
};

TEST_F(LogRateTest, BurstThenQuietThenOneSummaryAMinute)
{
    struct lograte r = LOGRATE_INIT("refused sessions");
    at(0, 100);
    EXPECT_EQ(offer(&r, 1000, Lwarn), "line 0\nline 1\nline 2\n");
    // Quiet for the rest of the minute, however many seconds pass.
    for (long s = 1; s < 60; s += 7) {
        at(s, 100);
        EXPECT_EQ(offer(&r, 11, Lwarn), "") << "second " << s;
    }
    at(60, 100);
    // 997 of the first second, 11 in each of 9 later ones; then a new start.
    EXPECT_EQ(offer(&r, 3, Lwarn),
              "1096 more refused sessions suppressed\nline 0\nline 1\nline 2\n");
    at(61, 0);
    EXPECT_EQ(offer(&r, 2, Lwarn), "line 0\nline 1\n") << "a new second, a new burst";
    EXPECT_EQ(offer(&r, 5, Lwarn), "line 0\n") << "and quiet again beyond it";
}

TEST_F(LogRateTest, CausesAreCountedApartAndSlowCausesAreNeverHeldBack)
{
    struct lograte a = LOGRATE_INIT("a"), b = LOGRATE_INIT("b");
    at(0);
    EXPECT_EQ(offer(&a, 10, Lwarn), "line 0\nline 1\nline 2\n");
    EXPECT_EQ(offer(&b, 2, Lwarn), "line 0\nline 1\n");
    // Three a second, for a minute and more: never a line lost.
    for (long s = 1; s <= 70; s++) {
        at(s, 500);
        EXPECT_EQ(offer(&b, 3, Lwarn), "line 0\nline 1\nline 2\n") << "second " << s;
    }
}

TEST_F(LogRateTest, SummaryOfAWarnCauseGoesToStandardErrorAndErrnoIsKept)
{
    struct lograte r = LOGRATE_INIT("failed fetches");
    at(0);
    EXPECT_EQ(offer(&r, 4, nullptr), "line 0\nline 1\nline 2\n");
    at(90);
    testing::internal::CaptureStderr();
    errno = ENODEV;
    EXPECT_EQ(LogRate(&r, nullptr), 1);
    EXPECT_EQ(errno, ENODEV) << "for the warn(3) that follows";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": 1 more failed fetches suppressed\n"), std::string::npos) << err;
}

TEST_F(LogRateTest, DisabledHandleWritesNothingAndCountsNothing)
{
    struct lograte r = LOGRATE_INIT("x");
    at(0);
    Lwarn->flags &= ~LOG_F_ENABLE;
    EXPECT_EQ(offer(&r, 10, Lwarn), "");
    Lwarn->flags |= LOG_F_ENABLE;
    EXPECT_EQ(offer(&r, 3, Lwarn), "line 0\nline 1\nline 2\n");
}

} // namespace
