// The bit-allocation check: contradictions between two received minutes at
// an alignment, with their reason codes, and the decoded fields.
#include <gtest/gtest.h>

#include <string>

#include "dcf77_minutes.h"

namespace {

using namespace dcf77mod;
using dcf77test::civil;
using dcf77test::encode;
using dcf77test::minute_bits;

constexpr int OFFSET = 17;  // any alignment serves; not 0, to catch slot arithmetic

// Places two minutes at OFFSET: `prev` a minute before `cur`, the latest
// bit at timegram position `latest`.
void load(struct dcf77 &ip, const minute_bits &prev, const minute_bits &cur, int latest = 59)
{
    for (int k = 0; k < DCF77_SLOTS; k++) {
        ip.shiftprev[(OFFSET + k) % DCF77_SLOTS] = prev[k];
        ip.shiftreg[(OFFSET + k) % DCF77_SLOTS] = cur[k];
    }
    ip.lasti = (OFFSET + latest) % DCF77_SLOTS;
}

struct blame_case {
    const char *name;
    civil prev, cur;
    int limit;
    int count;
    const char *why;
    void (*spoil)(minute_bits &cur) = nullptr;
};

// Friday 2026-12-18 and the days around, standard time.
constexpr civil at(int hour, int min, int mday = 18, int wday = 5, int mon = 12, int year = 26)
{
    return {min, hour, mday, wday, mon, year, false};
}

const blame_case cases[] = {
    {"clean minute after minute", at(12, 33), at(12, 34), 2, 0, ""},
    // Units 9 -> 0: the weight-2 rule counts once; the carry scan stops at
    // hour bit 30, so only the date must stay.
    {"units digit carries", at(9, 59), at(10, 0), 2, 1, " 1"},
    // An even hour becomes odd: bit 29 and the hour parity change together.
    {"even hour to odd hour", at(10, 59), at(11, 0), 2, 1, " 1"},
    {"23:59 to midnight", at(23, 59), at(0, 0, 19, 6), 2, 1, " 1"},
    {"day 32", at(12, 33, 32), at(12, 34, 32), 2, 1, " D(3,2)"},
    {"31 February", at(12, 33, 31, 5, 2), at(12, 34, 31, 5, 2), 2, 1, " c(31,2)"},
    {"29 February of a leap year", at(12, 33, 29, 7, 2, 4), at(12, 34, 29, 7, 2, 4), 2, 0, ""},
    {"29 February of another year", at(12, 33, 29, 7, 2, 5), at(12, 34, 29, 7, 2, 5), 2, 1, " c(29,2)"},
    {"31 April", at(12, 33, 31, 5, 4), at(12, 34, 31, 5, 4), 2, 1, " c(31,4)"},
    {"weekday 0", at(12, 33, 18, 0), at(12, 34, 18, 0), 2, 1, " W(0)"},
    {"month 13", at(12, 33, 18, 5, 13), at(12, 34, 18, 5, 13), 2, 1, " M(1,3)"},
    {"hour 24", at(24, 33), at(24, 34), 2, 1, " h(2,4)"},
    {"three faults, limit 2", at(12, 33), at(12, 34), 2, 2, " s e",
     [](minute_bits &b) {
         b[20] = -1;         // start bit zero
         b[59] = 1;          // a pulse in the minute mark
         b[17] = b[18] = 1;  // both zone bits
     }},
    {"three faults, limit 9", at(12, 33), at(12, 34), 9, 3, " s e z",
     [](minute_bits &b) {
         b[20] = -1;
         b[59] = 1;
         b[17] = b[18] = 1;
     }},
    {"limit 0 stops at the first", at(12, 33), at(12, 34), 0, 1, " s", [](minute_bits &b) { b[20] = -1; b[59] = 1; }},
    {"weight-1 bit stays", at(12, 34), at(12, 34), 9, 1, " 0"},
    {"minute units over 9", at(12, 32), at(12, 34), 9, 2, " b6 P1",
     [](minute_bits &b) { b[21] = b[22] = b[23] = b[24] = 1; }},
    {"hour changes within the hour", at(12, 33), at(13, 34), 9, 2, " d(29) d(35)"},
    {"date changes within the day", at(12, 33), at(12, 34, 19, 6), 9, 4, " d(36) d(42) d(43) d(58)"},
};

void PrintTo(const blame_case &c, std::ostream *os) { *os << c.name; }

class Dcf77BlameAllocationContradictions : public ::testing::TestWithParam<blame_case> {};

TEST_P(Dcf77BlameAllocationContradictions, CountsAndNamesContradictions)
{
    const blame_case &c = GetParam();
    struct dcf77 ip = defaults;
    minute_bits cur = encode(c.cur);
    if (c.spoil)
        c.spoil(cur);
    load(ip, encode(c.prev), cur);
    char why[DCF77_TEXT];
    EXPECT_EQ(blameallocation(&ip, OFFSET, c.limit, why), c.count);
    EXPECT_STREQ(why, c.why);
}

INSTANTIATE_TEST_SUITE_P(Minutes, Dcf77BlameAllocationContradictions, ::testing::ValuesIn(cases),
                         [](const auto &info) { return dcf77test::case_name(info.param.name); });

TEST(Dcf77BlameAllocation, DecodesTheFieldsOfACleanMinute)
{
    struct dcf77 ip = defaults;
    load(ip, encode(at(12, 33)), encode(at(12, 34)));
    char why[DCF77_TEXT];
    ASSERT_EQ(blameallocation(&ip, OFFSET, 2, why), 0);
    const int want[DCF77_FIELDS] = {0, 0, 0, 2, 0, 1, 4, 3, 2, 1, 8, 1, 5, 2, 1, 6, 2};
    for (int i = 0; i < DCF77_FIELDS; i++)
        EXPECT_EQ(ip.field[i], want[i]) << "field " << i;
    EXPECT_EQ(ip.parity[1], 1);
    EXPECT_EQ(ip.parity[2], 1);
    EXPECT_EQ(ip.parity[3], 1);
    EXPECT_EQ(ip.field[3], 2) << "standard time";
    load(ip, encode({33, 12, 18, 5, 7, 26, true}), encode({34, 12, 18, 5, 7, 26, true}));
    ASSERT_EQ(blameallocation(&ip, OFFSET, 2, why), 0);
    EXPECT_EQ(ip.field[3], 1) << "summer time";
}

TEST(Dcf77BlameAllocation, NothingReceivedContradictsNothing)
{
    struct dcf77 ip = defaults;
    ip.lasti = -1;
    char why[DCF77_TEXT];
    for (int offset = 0; offset < DCF77_SLOTS; offset++) {
        EXPECT_EQ(blameallocation(&ip, offset, 2, why), 0) << offset;
        EXPECT_STREQ(why, "");
        for (int f : ip.field)
            EXPECT_EQ(f, -1);
        for (int p : ip.parity)
            EXPECT_EQ(p, 0);
    }
}

TEST(Dcf77BlameAllocation, OnlyAlignmentsThatPutThePulseAtTheMinuteMarkCountIt)
{
    struct dcf77 ip = defaults;
    ip.shiftreg[5] = 1;
    ip.lasti = 5;
    char why[DCF77_TEXT];
    for (int offset = 0; offset < DCF77_SLOTS; offset++) {
        int count = blameallocation(&ip, offset, 2, why);
        if ((offset + 59) % DCF77_SLOTS == 5) {
            EXPECT_EQ(count, 1);
            EXPECT_STREQ(why, " e");
        } else {
            EXPECT_EQ(count, 0) << offset << why;
        }
    }
}

TEST(Dcf77BlameAllocation, ConfiguredPreamblePositionsCanContradict)
{
    struct dcf77 ip = defaults;
    minute_bits cur = encode(at(12, 34));  // positions 0-14 are zero bits
    load(ip, encode(at(12, 33)), cur);
    char why[DCF77_TEXT];
    ip.preamble[2] = -1;
    EXPECT_EQ(blameallocation(&ip, OFFSET, 2, why), 0);
    ip.preamble[3] = 1;
    ip.preamble[14] = 1;
    EXPECT_EQ(blameallocation(&ip, OFFSET, 9, why), 2);
    EXPECT_STREQ(why, " p3 p14");
}

// While the minute group is being received its bits come from two minutes:
// no parity verdict until its parity bit is in.
TEST(Dcf77BlameAllocation, GroupBeingReceivedHasNoParity)
{
    minute_bits older = encode(at(12, 32)), prev = encode(at(12, 33)), cur = encode(at(12, 34));
    minute_bits reg = prev, before = older;
    for (int k = 0; k <= 27; k++) {
        reg[k] = cur[k];
        before[k] = prev[k];
    }
    struct dcf77 ip = defaults;
    load(ip, before, reg, 27);
    char why[DCF77_TEXT];
    EXPECT_EQ(blameallocation(&ip, OFFSET, 9, why), 0) << why;
    EXPECT_EQ(ip.parity[1], 0);
    EXPECT_EQ(ip.parity[2], 1);
    // The same bits with the latest at 28: the mixed group is judged.
    load(ip, before, reg, 28);
    EXPECT_EQ(blameallocation(&ip, OFFSET, 9, why), 1);
    EXPECT_STREQ(why, " P1");
}

struct check2f_case {
    int f1, f2, low, high;
    int result, val;
};

TEST(Dcf77BlameAllocationCheck2f, RangeOfTwoDigits)
{
    const check2f_case cases[] = {
        {4, 3, 0, 59, 0, 34},
        {9, 5, 0, 59, 0, 59},
        {0, 6, 0, 59, 1, -1},
        {2, 3, 1, 31, 1, -1},   // day 32
        {0, 0, 1, 31, 1, -1},   // day 0
        {-1, 0, 1, 31, 0, 0},   // units missing: the lower bound is not tested
        {-1, 3, 1, 29, 1, -1},  // tens 3 already fails February
        {-1, 3, 1, 31, 0, 30},
        {5, -1, 1, 31, 0, -1},  // tens missing: no verdict
        {-1, -1, 0, 99, 0, -1},
    };
    for (const auto &c : cases) {
        int val = 77;
        EXPECT_EQ(check2f(c.f1, c.f2, c.low, c.high, &val), c.result) << c.f2 << c.f1;
        EXPECT_EQ(val, c.val) << c.f2 << c.f1;
        EXPECT_EQ(check2f(c.f1, c.f2, c.low, c.high, nullptr), c.result);
    }
}

TEST(Dcf77BlameAllocationTemplate, RowsOfTheTimegram)
{
    int ones_at_midnight = 0;
    for (int k = 0; k < 15; k++)
        EXPECT_EQ(templ[k].field + templ[k].weight + templ[k].parity + templ[k].midnight, 0);
    for (int k = 21; k <= 34; k++)
        ones_at_midnight += templ[k].midnight;
    EXPECT_EQ(ones_at_midnight, 7);  // minute 59 and hour 23 have seven ones
    EXPECT_EQ(templ[35].midnight, 1);
    for (int k = 21; k <= 28; k++)
        EXPECT_EQ(templ[k].parity, 1);
    for (int k = 29; k <= 35; k++)
        EXPECT_EQ(templ[k].parity, 2);
    for (int k = 36; k <= 58; k++)
        EXPECT_EQ(templ[k].parity, 3);
}

TEST(Dcf77BlameAllocationText, LongTextIsCutAndMarked)
{
    char buf[32];
    memset(buf, 'z', sizeof buf);
    buf[0] = '\0';
    for (int i = 0; i < 20; i++)
        dcf77_textf(buf, 24, " d(%d)", i);
    EXPECT_EQ(strlen(buf), 23u);
    EXPECT_STREQ(buf + 23 - strlen(TEXT_CUT), TEXT_CUT);
    EXPECT_EQ(buf[24], 'z') << "wrote past the buffer";
    // A text that fits exactly takes nothing more, and says so.
    char exact[8] = "";
    dcf77_textf(exact, sizeof exact, "%s", "1234567");
    EXPECT_STREQ(exact, "1234567");
    dcf77_textf(exact, sizeof exact, "%s", "8");
    EXPECT_STREQ(exact, "123 ...");
}

} // namespace
