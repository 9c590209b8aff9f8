// Leap seconds: the leap-second list and every way it is refused, and when a
// leap is armed in the kernel and served -- from the list, from the followed
// source with the sources that vote, and the list settling a disagreement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../../main/internal.h"
#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"

namespace {

namespace fs = std::filesystem;

constexpr time_t END_2016 = 1483228800;   // 2017-01-01 00:00:00 UTC
// Seconds from 1900, where the dates in the list count from, to 1970. The entry 3692217600 becomes
// 3692217600 - 2208988800 = 1483228800, which is END_2016.
constexpr time_t NTP_UNIX = 2208988800;
// The time the fake clock returns. It lives outside the fixture so that the captureless clock
// callback can read it; a test moves time, forwards or back, by assigning it.
time_t now_s;

// A list like the time zone data's, with the leaps up to the end of 2016.
std::string list(time_t expires = END_2016 + 180 * 86400, const std::string &extra = "")
{
    char buf[512];
    // `expires` is Unix time and is converted here. `extra` lands after the last leap, so a bad
    // line can follow good ones. The buffer cuts the text at 511 characters, so long padding has
    // to be appended to the result instead. The #h line stays the same whatever the arguments are.
    snprintf(buf, sizeof buf,
             "#\tleap-seconds.list\n#$\t 3676924800\n#@\t%ld\n#\n"
             "3644697600\t36\t# 1 Jul 2015\n"
             "3692217600\t37\t# 1 Jan 2017\n%s#h\t16edd0f0 3666784f 37db7917 1a3a9e11 1d1ee2a3\n",
             long(expires + NTP_UNIX), extra.c_str());
    return buf;
}

class Leap : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            once = true;
            init_config(evContext{});
            init_log(evContext{});
            init_pll(evContext{});
        }
    }
    void SetUp() override
    {
        now_s = END_2016 - 2 * 86400;
        harness::use_fake_clock([](struct timespec *ts) {
            *ts = {now_s, 0};
            return 0;
        });
        char templ[] = "/tmp/leap_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        path_ = dir_ + "/leap-seconds.list";
        fini_source(evContext{});
        fini_leap(evContext{});
        init_leap(evContext{}, nullptr);
        // The clock on UTC, locked to its source, unless a test says otherwise.
        clk_state = UTC_LOCK;
    }
    void TearDown() override
    {
        fini_leap(evContext{});
        fini_source(evContext{});
        sync_source = nullptr;
        clk_state = NOSRC;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // What a command line answered and logged.
    std::string run(const std::string &line)
    {
        harness::CommandWords words(line);
        harness::MemoryStream out;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ConfigCall(nullptr, evContext{}, out.f, nullptr, words.tok(), 0);
        std::string logged = testing::internal::GetCapturedStdout();
        logged += testing::internal::GetCapturedStderr();
        answered_ = out.text();
        return answered_ + logged;
    }
    // A tick at `t`: what it logged.
    std::string tick_at(time_t t)
    {
        now_s = t;
        testing::internal::CaptureStdout();
        leap_tick();
        return testing::internal::GetCapturedStdout();
    }
    std::string dir_, path_;
    std::string answered_;  // the latest command's own answer
};

// The steps sit on both sides of each edge: 86401 seconds before the end is still 30 December,
// 86400 is midnight of the 31st and arms. Only the change is logged, so the step one second before
// the end expects silence with the status still set, and the step at the end itself expects the
// status gone without a message.
TEST_F(Leap, TheListArmsTheLastDayOfTheMonthAndIsServed)
{
    harness::write_file(path_, list());
    // Set explicitly so that the mode does not depend on the umask: a list that others may write
    // is refused.
    chmod(path_.c_str(), 0644);
    EXPECT_EQ(run("leapfile " + path_), "");
    struct Step {
        time_t at;
        const char *logged;
        int status, li;
    } steps[] = {
        {END_2016 - 86401, "", 0, 0},
        {END_2016 - 86400,
         "leap second armed: insert after 2016-12-31 23:59:59 UTC (announced by the leap-second list)\n",
         STA_INS, 1},
        {END_2016 - 1, "", STA_INS, 1},
        {END_2016, "", 0, 0},
        {END_2016 + 86400 * 40, "", 0, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at - END_2016);
        EXPECT_EQ(tick_at(s.at), s.logged);
        EXPECT_EQ(leap_status(), s.status);
        EXPECT_EQ(ClockLeapIndicator(), s.li);
    }
}

// Replies between the end of the day and the next tick carry no warning: in
// the inserted second the clock reads 23:59:59 again and still warns.
TEST_F(Leap, TheWarningEndsWithTheDayNotWithTheNextTick)
{
    harness::write_file(path_, list());
    chmod(path_.c_str(), 0644);
    run("leapfile " + path_);
    tick_at(END_2016 - 1);
    ASSERT_EQ(leap_status(), STA_INS);
    struct Case {
        time_t at;
        int li;
    } cases[] = {
        {END_2016 - 1, 1},
        {END_2016, 0},
        {END_2016 + 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at - END_2016);
        now_s = c.at;
        EXPECT_EQ(ClockLeapIndicator(), c.li);
    }
    EXPECT_EQ(leap_status(), STA_INS) << "the kernel keeps its bit until the tick";
}

// The clock's offset from a source: after an inserted second a source that
// has not applied it reads a second ahead of the clock (-1), after a deleted
// one a second behind it (+1).  The other side after the leap is the clock
// itself a second off, and is taken.
TEST_F(Leap, SamplesOfASourceThatDidNotApplyTheLeapAreSkipped)
{
    struct source *a = SourceAdd("m12_0");
    sync_source = a;
    struct Case {
        int leap;
        time_t at;
        double y;
        bool skipped;
    } cases[] = {
        {1, END_2016 - 5, 1.0, true},    // a source that applied it early
        {1, END_2016 - 1, -1.0, true},   // the inserted second reads 23:59:59 again
        {1, END_2016 + 1, -0.9998, true},
        {1, END_2016 + 1, 1.0001, false},
        {1, END_2016 + 1, 0.0002, false},
        {1, END_2016 + 1, -2.7, false},
        {1, END_2016 + 3599, -1.0, true},
        {1, END_2016 + 3601, -1.0, false},
        {-1, END_2016 - 5, -1.0, true},
        {-1, END_2016 + 1, 1.0001, true},
        {-1, END_2016 + 1, -0.9998, false},
        {-1, END_2016 + 3601, 1.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.leap) + " " + std::to_string(c.at - END_2016) + " " +
                     std::to_string(c.y));
        fini_leap(evContext{});
        init_leap(evContext{}, nullptr);
        now_s = END_2016 - 700;
        SourceLeap(a, c.leap, END_2016);
        tick_at(END_2016 - 600);
        EXPECT_FALSE(leap_skip(c.y)) << "nothing has happened yet";
        tick_at(END_2016 - 1);
        tick_at(END_2016);
        now_s = c.at;
        EXPECT_EQ(leap_skip(c.y), c.skipped);
    }
}

// The kernel acts at the system clock's own midnight: a leap is armed only
// once the clock has been found on UTC, and stays armed through a step or a
// switch of sources after that.
TEST_F(Leap, AnAnnouncementArmsOnlyOnceTheClockIsOnUtc)
{
    harness::write_file(path_, list());
    chmod(path_.c_str(), 0644);
    const std::string armed =
        "leap second armed: insert after 2016-12-31 23:59:59 UTC (announced by the leap-second list)\n";
    struct Case {
        enum clk_state_e st;
        bool on_utc;
    } cases[] = {
        {NOSRC, false},     {FRAC_SWITCH, false}, {FRAC_TRACK, false}, {UTC_STEP, false},
        {SRC_SWITCH, true}, {UTC_LOCK, true},     {COAST, true},       {FRAC_LOCK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(state_name(c.st));
        fini_leap(evContext{});
        init_leap(evContext{}, nullptr);
        run("leapfile " + path_);
        clk_state = c.st;
        EXPECT_EQ(tick_at(END_2016 - 30), c.on_utc ? armed : "");
        EXPECT_EQ(leap_status(), c.on_utc ? STA_INS : 0);
        EXPECT_EQ(ClockLeapIndicator(), c.on_utc ? 1 : 0);
        clk_state = UTC_LOCK;
        EXPECT_EQ(tick_at(END_2016 - 29), c.on_utc ? "" : armed);
        clk_state = c.st;
        EXPECT_EQ(tick_at(END_2016 - 28), "") << "once armed, it stays";
        EXPECT_EQ(leap_status(), STA_INS);
        EXPECT_EQ(ClockLeapIndicator(), 1);
    }
}

TEST_F(Leap, AListThatCannotBeTrustedIsReportedAndIgnored)
{
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        const char *told;
    } cases[] = {
        {"garbage", "\x7f" "ELF binary\n", 0644, "a line that does not parse, not used"},
        {"empty", "", 0644, "no leap seconds in it, not used"},
        {"no expiry", "2272060800\t10\n3692217600\t11\n", 0644, "no expiry date, not used"},
        {"a two-second step", list(END_2016 + 86400, "3723753600\t39\n"), 0644,
         "a step other than one second, not used"},
        {"out of order", list(END_2016 + 86400, "3644697600\t38\n"), 0644, "dates out of order, not used"},
        {"huge", list() + std::string(100000, '#'), 0644, "too large for a leap-second list, not used"},
        {"writable by all", list(), 0666, "not written by root or the daemon's user alone, not used"},
        {"expired", list(END_2016 - 86400 * 10), 0644,
         "expired on 2016-12-22 00:00:00 UTC, not used: install a newer one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::write_file(path_, c.text);
        chmod(path_.c_str(), c.mode);
        const std::string told = "leap-second list " + path_ + ": " + c.told + "\n";
        EXPECT_EQ(run("leapfile " + path_), told);
        EXPECT_EQ(answered_, told) << "the console that named the list is told why";
        EXPECT_EQ(tick_at(END_2016 - 10), "");
        EXPECT_EQ(leap_status(), 0);
    }
    mkfifo((dir_ + "/fifo").c_str(), 0644);
    EXPECT_EQ(run("leapfile " + dir_ + "/fifo"),
              "leap-second list " + dir_ + "/fifo: not a regular file, not used\n");
}

TEST_F(Leap, WithoutAListTheFollowedSourceAndTheVotersDecide)
{
    struct source *a = SourceAdd("m12_0");
    struct source *b = SourceAdd("ntp_1");
    struct source *c = SourceAdd("ntp_2");
    for (struct source *s : {a, b, c})
        SourceParam(s, SRC_VOTES, 1);
    sync_source = a;
    now_s = END_2016 - 4000;  // what is heard counts for a day
    // The followed source alone among voters that say nothing yet.
    SourceLeap(a, 1, 0);
    EXPECT_EQ(tick_at(END_2016 - 3600),
              "leap second armed: insert after 2016-12-31 23:59:59 UTC (announced by m12_0)\n");
    EXPECT_EQ(leap_status(), STA_INS);
    // Two voters say no leap: the followed source is outvoted.
    SourceLeap(b, 0, 0);
    SourceLeap(c, 0, 0);
    // One voter for the leap, two against. Before they spoke, the silent voters did not count
    // against the followed source.
    EXPECT_EQ(tick_at(END_2016 - 3500), "leap second disarmed: no longer announced\n");
    EXPECT_EQ(leap_status(), 0);
    EXPECT_EQ(ClockLeapIndicator(), 0);
    // Now two of three announce it, so it is armed again.
    SourceLeap(b, 1, END_2016);
    EXPECT_EQ(tick_at(END_2016 - 3400),
              "leap second armed: insert after 2016-12-31 23:59:59 UTC (announced by m12_0)\n");
    // Announced by a source that is not followed: nothing.
    sync_source = c;
    // Two of three voters still announce the leap, but c, now followed, says there is none: a
    // majority does not arm without the followed source.
    EXPECT_EQ(tick_at(END_2016 - 3300), "leap second disarmed: no longer announced\n");
    // A negative leap: the last second of the day is deleted.
    sync_source = a;
    SourceLeap(a, -1, END_2016);
    SourceLeap(b, -1, END_2016);
    EXPECT_EQ(tick_at(END_2016 - 3200),
              "leap second armed: delete 2016-12-31 23:59:59 UTC (announced by m12_0)\n");
    EXPECT_EQ(leap_status(), STA_DEL);
    EXPECT_EQ(ClockLeapIndicator(), 2);
    // Not on an earlier day of the month.
    EXPECT_EQ(tick_at(END_2016 - 86400 - 5), "leap second disarmed: no longer announced\n");
}

// The tick after a step, or a switch of sources, follows no source: the
// leap armed stays, unannounced again, while its source still says it; a
// source followed that does not say it withdraws it.
TEST_F(Leap, AMomentWithoutAFollowedSourceWithdrawsNothing)
{
    struct source *a = SourceAdd("dcf77_0");
    struct source *b = SourceAdd("ntp_1");
    sync_source = a;
    now_s = END_2016 - 1200;
    SourceLeap(a, 1, END_2016);
    EXPECT_EQ(tick_at(END_2016 - 1199),
              "leap second armed: insert after 2016-12-31 23:59:59 UTC (announced by dcf77_0)\n");
    sync_source = nullptr;
    EXPECT_EQ(tick_at(END_2016 - 1198), "");
    EXPECT_EQ(leap_status(), STA_INS);
    EXPECT_EQ(ClockLeapIndicator(), 1);
    sync_source = a;
    EXPECT_EQ(tick_at(END_2016 - 1197), "");
    // Withdrawn by its source, it goes even without a source followed.
    sync_source = nullptr;
    SourceLeap(a, 0, 0);
    EXPECT_EQ(tick_at(END_2016 - 1196), "leap second disarmed: no longer announced\n");
    SourceLeap(a, 1, END_2016);
    sync_source = a;
    EXPECT_NE(tick_at(END_2016 - 1195), "");
    sync_source = b;
    EXPECT_EQ(tick_at(END_2016 - 1194), "leap second disarmed: no longer announced\n");
    EXPECT_EQ(leap_status(), 0);
}

TEST_F(Leap, AValidListSettlesWhatTheSourcesSay)
{
    // The list knows no leap at the end of June 2016; the source claims one.
    constexpr time_t END_JUNE_2016 = 1467331200;
    harness::write_file(path_, list());
    chmod(path_.c_str(), 0644);
    // Loaded with the clock in December 2016; the move back to June keeps it valid, as it expires
    // in mid-2017.
    run("leapfile " + path_);
    struct source *a = SourceAdd("ntp_0");
    SourceParam(a, SRC_VOTES, 1);
    sync_source = a;
    now_s = END_JUNE_2016 - 700;
    SourceLeap(a, 1, 0);
    // The only voter is also the followed source, which would be enough to arm without a list.
    EXPECT_EQ(tick_at(END_JUNE_2016 - 600), "");
    EXPECT_EQ(leap_status(), 0);
    // And where the source says nothing, the list still arms.
    now_s = END_2016 - 700;
    SourceLeap(a, 0, 0);
    EXPECT_NE(tick_at(END_2016 - 600).find("(announced by the leap-second list)"), std::string::npos);
    EXPECT_EQ(run("show leapfile"),
              "leapfile " + path_ + ": valid, expires 2017-06-30 00:00:00 UTC; leap second armed: "
              "insert after 2016-12-31 23:59:59 UTC (announced by the leap-second list)\n");
}

} // namespace
