// NMEA 0183 sentence layer: framing, checksum, address, time and date fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../nmea/sentence.h"

namespace {

using nmea::Verdict;

// A sentence with its checksum computed: body is what stands between "$" and "*".
std::string with_checksum(const std::string &body)
{
    // The checksum is the XOR of the bytes, written as two upper-case hex digits; the third byte
    // of hex holds the terminating NUL.
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char hex[3];
    snprintf(hex, sizeof hex, "%02X", sum);
    return "$" + body + "*" + hex;
}

TEST(NmeaSentence, VerdictsOfSentences)
{
    const std::string rmc = "GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
    // Fewer than two hex digits after the "*" count as no checksum, not as a wrong one. The row
    // ending in "00" relies on the true sum of rmc being something else. The MALFORMED rows built
    // by with_checksum() carry a correct sum, so what is refused there is the address or the
    // control character. The row with 80 ones is 90 characters long: "$", 6 of address and comma,
    // 80 digits and 3 of checksum.
    struct Case {
        std::string line;
        Verdict want;
    } cases[] = {
        {with_checksum(rmc), Verdict::OK},
        {with_checksum("GNZDA,201530.00,04,07,2002,00,00"), Verdict::OK},
        {with_checksum("BDGGA,,,,,,0,00,,,,,,,"), Verdict::OK},
        {"$" + rmc, Verdict::NO_CHECKSUM},
        {"$" + rmc + "*4", Verdict::NO_CHECKSUM},
        {"$" + rmc + "*ZZ", Verdict::NO_CHECKSUM},
        {with_checksum(rmc).substr(0, with_checksum(rmc).size() - 2) + "00", Verdict::BAD_CHECKSUM},
        {with_checksum("GPRMC," + std::string(80, '1')), Verdict::TOO_LONG},
        {with_checksum("GPRM,1"), Verdict::MALFORMED},
        {with_checksum("gpRMC,1"), Verdict::MALFORMED},
        {with_checksum("GPRMC,\x01"), Verdict::MALFORMED},
        {"GPRMC,1*00", Verdict::MALFORMED},
        {with_checksum("PGRMC,1"), Verdict::OTHER_TALKER},
        {with_checksum("IIRMC,1"), Verdict::OTHER_TALKER},
    };
    for (const Case &c : cases) {
        nmea::Sentence s;
        EXPECT_EQ(nmea::parse_sentence(c.line, &s), c.want) << c.line;
    }
}

TEST(NmeaSentence, FieldsKeepEmptyOnesInPlace)
{
    nmea::Sentence s;
    ASSERT_EQ(nmea::parse_sentence(with_checksum("GNRMC,001122,V,,,,,,,010203,,,N"), &s),
              Verdict::OK);
    EXPECT_EQ(s.talker, "GN");
    EXPECT_EQ(s.type, "RMC");
    // The address is not among the fields. Six empty ones stand between "V" at index 1 and the
    // date at index 8, two more before "N" at index 11.
    ASSERT_EQ(s.fields.size(), 12u);
    EXPECT_EQ(s.fields[0], "001122");
    EXPECT_EQ(s.fields[1], "V");
    EXPECT_EQ(s.fields[2], "");
    EXPECT_EQ(s.fields[8], "010203");
    EXPECT_EQ(s.fields[11], "N");
}

// Everything the framer hands on, "!" standing for a line cut as too long.
std::vector<std::string> frame(const std::vector<std::string> &chunks)
{
    // One framer takes all the chunks, so a line begun in one feed() can end in a later one.
    nmea::Framer fr;
    std::vector<std::string> got;
    for (const std::string &c : chunks)
        fr.feed(c.data(), c.size(), [&](std::string_view line, bool too_long) {
            // The view is copied into a string because it does not own its characters, while got
            // is read after the framer is gone.
            got.emplace_back(too_long ? std::string("!") : std::string(line));
        });
    return got;
}

TEST(NmeaSentence, FramerCutsLinesAndResynchronisesAtDollar)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(frame({"$GPA*00\r\n$GPB*00\r\n"}), (V{"$GPA*00", "$GPB*00"}));
    // The CR already ends the line; the LF arriving in the next chunk must not produce an empty
    // one.
    EXPECT_EQ(frame({"$GP", "A*00\r", "\n"}), (V{"$GPA*00"}));
    // The length 20 is given because of the NUL inside the literal: 9 bytes of garbage line, 2
    // stray bytes, 7 of sentence and 2 of line end.
    EXPECT_EQ(frame({std::string("garbage\r\n\0\xff$GPA*00\r\n", 20)}), (V{"$GPA*00"}));
    // A sentence cut short by the next one's "$" is dropped.
    EXPECT_EQ(frame({"$GPA,12$GPB*00\r\n"}), (V{"$GPB*00"}));
    // Without a line end nothing is handed on, however long.
    EXPECT_EQ(frame({"$GPA" + std::string(200, 'x')}), (V{"!"}));
    // Too long: reported once, skipped to the next "$".
    EXPECT_EQ(frame({"$" + std::string(100, 'x') + "\r\n$GPB*00\r\n"}), (V{"!", "$GPB*00"}));
    // 80 characters and CR LF are 82: the longest sentence.
    std::string longest = "$" + std::string(79, 'x');
    EXPECT_EQ(frame({longest + "\r\n"}), (V{longest}));
    EXPECT_EQ(frame({longest + "x\r\n"}), (V{"!"}));
}

TEST(NmeaSentence, TimeFields)
{
    // Second 60 is accepted for a leap second, 61 is not. Fraction digits are scaled to
    // nanoseconds, so ".5" gives 500000000, and a dot without digits counts as zero.
    struct Case {
        const char *f;
        bool ok;
        int h, m, s;
        long ns;
    } cases[] = {
        {"123519", true, 12, 35, 19, 0},
        {"235960.00", true, 23, 59, 60, 0},
        {"000000.5", true, 0, 0, 0, 500000000},
        {"101112.123456789", true, 10, 11, 12, 123456789},
        {"240000", false, 0, 0, 0, 0},
        {"126000", false, 0, 0, 0, 0},
        {"125961", false, 0, 0, 0, 0},
        {"12351", false, 0, 0, 0, 0},
        {"123519,0", false, 0, 0, 0, 0},
        {"123519.", true, 12, 35, 19, 0},
        {"12a519", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        nmea::TimeOfDay t;
        ASSERT_EQ(nmea::parse_time(c.f, &t), c.ok) << c.f;
        if (c.ok) {
            EXPECT_EQ(t.hour, c.h) << c.f;
            EXPECT_EQ(t.min, c.m) << c.f;
            EXPECT_EQ(t.sec, c.s) << c.f;
            EXPECT_EQ(t.nsec, c.ns) << c.f;
        }
    }
}

TEST(NmeaSentence, TwoDigitYearsTakeTheCenturyNearestTheBuildYear)
{
    // With 2026 as the build year, "76" is 50 years from both 1976 and 2076 and the later one is
    // taken; "77" is 49 years from 1977 but 51 from 2077, so it goes back.
    struct Case {
        const char *f;
        int near, year;
    } cases[] = {
        {"010126", 2026, 2026}, {"311299", 2026, 1999}, {"010176", 2026, 2076},
        {"010177", 2026, 1977}, {"010101", 2099, 2101}, {"290200", 2026, 2000},
    };
    for (const Case &c : cases) {
        nmea::Date d;
        ASSERT_TRUE(nmea::parse_ddmmyy(c.f, c.near, &d)) << c.f;
        EXPECT_EQ(d.year, c.year) << c.f;
    }
    nmea::Date d;
    EXPECT_FALSE(nmea::parse_ddmmyy("290226", 2026, &d)) << "2026 is no leap year";
    EXPECT_FALSE(nmea::parse_ddmmyy("320126", 2026, &d));
    EXPECT_FALSE(nmea::parse_ddmmyy("011326", 2026, &d));
    EXPECT_FALSE(nmea::parse_ddmmyy("", 2026, &d));
    EXPECT_TRUE(nmea::parse_dmy("29", "02", "2024", &d));
    EXPECT_FALSE(nmea::parse_dmy("29", "02", "2023", &d));
    // Day and month need two digits, so "1" is refused although it names a valid day.
    EXPECT_FALSE(nmea::parse_dmy("1", "02", "2023", &d));
}

TEST(NmeaSentence, UtcSecondsAndWeekRollover)
{
    nmea::Date d{2016, 12, 31};
    nmea::TimeOfDay t{23, 59, 59, 0};
    EXPECT_EQ(nmea::utc_seconds(d, t), 1483228799);
    EXPECT_EQ(nmea::utc_seconds(nmea::Date{1970, 1, 1}, nmea::TimeOfDay{0, 0, 0, 0}), 0);
    // The day after 29 February 2000 checks that a century year divisible by 400 counts as a leap
    // year.
    EXPECT_EQ(nmea::utc_seconds(nmea::Date{2000, 3, 1}, nmea::TimeOfDay{0, 0, 0, 0}), 951868800);

    // A receiver of the first GPS era reports 2026-12-17 as 2007-05-03.
    const time_t build = 1797465600; // 2026-12-17
    // The true time is one hour after the build date, and the receiver is one era behind it. Eras
    // are added until the time is no longer before the build date, and their number is returned:
    // one here, two for the time set back twice, none for a time already past the build date.
    time_t reported = 1797465600 + 3600 - nmea::GPS_ERA_SECONDS;
    time_t t2 = reported;
    EXPECT_EQ(nmea::undo_week_rollover(&t2, build), 1);
    EXPECT_EQ(t2, 1797465600 + 3600);
    time_t twice = reported - nmea::GPS_ERA_SECONDS;
    EXPECT_EQ(nmea::undo_week_rollover(&twice, build), 2);
    EXPECT_EQ(twice, 1797465600 + 3600);
    time_t now = build + 10;
    EXPECT_EQ(nmea::undo_week_rollover(&now, build), 0);
    EXPECT_EQ(now, build + 10);
}

} // namespace
