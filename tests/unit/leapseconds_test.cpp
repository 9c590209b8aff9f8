// The simulator's table of leap seconds: the history, a run's own leaps
// after it, TAI - UTC, and true seconds read as UTC across inserted and
// deleted seconds.
#include <gtest/gtest.h>

#include <string>

#include "leapseconds.h"

namespace {

constexpr time_t END_2016 = 1483228800;  // 2017-01-01 00:00:00 UTC
constexpr time_t JUL_2027 = 1814400000;  // 2027-07-01 00:00:00 UTC
constexpr time_t JAN_2028 = 1830297600;  // 2028-01-01 00:00:00 UTC

class LeapTable : public ::testing::Test {
protected:
    void TearDown() override { leap_table_use(nullptr, 0); }
};

TEST_F(LeapTable, HistoryByDefault)
{
    EXPECT_EQ(leap_next(END_2016 - 1), END_2016);
    EXPECT_EQ(leap_next(END_2016), -1);
    EXPECT_EQ(leap_next(0), 78796800);
    EXPECT_EQ(leap_sign(END_2016), 1);
    EXPECT_EQ(leap_sign(END_2016 - 1), 0);
    EXPECT_EQ(leap_tai_minus_utc(78796799), 10);
    EXPECT_EQ(leap_tai_minus_utc(END_2016 - 1), 36);
    EXPECT_EQ(leap_tai_minus_utc(END_2016), 37);
}

// A run's own leaps follow the history's before the first of them; later
// history is replaced, and an empty table brings the history back.
TEST_F(LeapTable, RunLeapsReplaceTheHistoryFromTheFirstOn)
{
    const sim_leap own[] = {{END_2016, -1}, {JUL_2027, -1}, {JAN_2028, +1}};
    leap_table_use(own, 3);
    EXPECT_EQ(leap_next(END_2016 - 1), END_2016);
    EXPECT_EQ(leap_sign(END_2016), -1);
    EXPECT_EQ(leap_next(END_2016), JUL_2027);
    EXPECT_EQ(leap_next(JUL_2027), JAN_2028);
    EXPECT_EQ(leap_next(JAN_2028), -1);
    EXPECT_EQ(leap_tai_minus_utc(END_2016 - 1), 36);
    EXPECT_EQ(leap_tai_minus_utc(END_2016), 35);
    EXPECT_EQ(leap_tai_minus_utc(JUL_2027), 34);
    EXPECT_EQ(leap_tai_minus_utc(JAN_2028), 35);

    const sim_leap later[] = {{JUL_2027, -1}};
    leap_table_use(later, 1);
    EXPECT_EQ(leap_sign(END_2016), 1);
    EXPECT_EQ(leap_tai_minus_utc(JUL_2027 - 1), 37);
    EXPECT_EQ(leap_tai_minus_utc(JUL_2027), 36);

    leap_table_use(nullptr, 0);
    EXPECT_EQ(leap_next(END_2016), -1);
}

// True seconds of a run that starts 10 s before a leap, as UTC: an inserted
// second reads 23:59:59 a second time, marked; a deleted one never reads.
TEST_F(LeapTable, TrueSecondsAsUtc)
{
    struct Case {
        int sign;
        int from_start;  // true second - start
        int utc;         // UTC - leap instant
        bool inserted;
        int behind;      // true - UTC
    } cases[] = {
        {+1, 9, -1, false, 0},  {+1, 10, -1, true, 1}, {+1, 11, 0, false, 1}, {+1, 100, 89, false, 1},
        {-1, 8, -2, false, 0},  {-1, 9, 0, false, -1}, {-1, 10, 1, false, -1}, {-1, 100, 91, false, -1},
        {0, 9, -1, false, 0},   {0, 10, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sign << " " << c.from_start);
        const sim_leap own[] = {{JUL_2027, c.sign}};
        leap_table_use(own, c.sign ? 1 : 0);
        const time_t start = JUL_2027 - 10;
        leap_utc u = leap_utc_of(start, start + c.from_start);
        EXPECT_EQ(u.utc - JUL_2027, c.utc);
        EXPECT_EQ(u.inserted, c.inserted);
        EXPECT_EQ(leap_utc_behind(start, start + c.from_start), c.behind);
    }
}

// Two leaps of opposite sign after the start: true time and UTC agree again
// after both; a leap at or before the start is not crossed by the run.
TEST_F(LeapTable, LeapsSinceTheStartOnly)
{
    const sim_leap own[] = {{JUL_2027, +1}, {JAN_2028, -1}};
    leap_table_use(own, 2);
    EXPECT_EQ(leap_utc_behind(JUL_2027 - 5, JAN_2028 + 100), 0);
    EXPECT_EQ(leap_utc_of(JUL_2027 - 5, JAN_2028 - 1).utc, JAN_2028 - 2);
    EXPECT_EQ(leap_utc_of(JUL_2027 - 5, JAN_2028).utc, JAN_2028);
    EXPECT_EQ(leap_utc_behind(JUL_2027, JAN_2028 - 10), 0);
    EXPECT_EQ(leap_utc_behind(JUL_2027, JAN_2028 + 10), -1);
}

// The list a run gives the daemon: the expiry, TAI - UTC from 1972 on, one
// more or one less at each leap, in NTP seconds.
TEST_F(LeapTable, ListInTheTimeZoneDataFormat)
{
    const sim_leap own[] = {{JUL_2027, -1}};
    leap_table_use(own, 1);
    const std::string text = leap_list_text(JAN_2028);
    EXPECT_NE(text.find("\n#@\t4039286400\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n2272060800\t10\t# 01 Jan 1972\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n3692217600\t37\t# 01 Jan 2017\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 28), "4023388800\t36\t# 01 Jul 2027\n");
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 2 + 1 + 27 + 1) << "comment, expiry, 1972, the history, the run's";
}

TEST(LeapParse, DatesAndSigns)
{
    struct Case {
        const char *text;
        time_t at;  // 0: refused
        int sign;
    } cases[] = {
        {"2027-06-30:-1", JUL_2027, -1},
        {"2027-12-31:+1", JAN_2028, +1},
        {"2016-12-31:+1", END_2016, +1},
        {"2028-02-29:+1", 1835481600, +1},
        {"2027-02-28:-1", 1803859200, -1},
        {"2027-06-29:+1", 0, 0},   // not the last day of a month
        {"2027-02-31:+1", 0, 0},
        {"2027-06-30:+2", 0, 0},
        {"2027-06-30:1", 0, 0},
        {"2027-06-30", 0, 0},
        {"2027-06-30:+1x", 0, 0},
        {"1971-12-31:+1", 0, 0},   // before leap seconds
        {"2027-13-31:+1", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim_leap l{};
        std::string error;
        bool ok = leap_parse(c.text, l, error);
        EXPECT_EQ(ok, c.at != 0);
        if (ok) {
            EXPECT_EQ(l.at, c.at);
            EXPECT_EQ(l.sign, c.sign);
        } else {
            EXPECT_NE(error.find("--leap"), std::string::npos) << error;
        }
    }
}

} // namespace
