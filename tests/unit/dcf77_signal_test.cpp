// The simulator's DCF77 signal: its timegrams against the zone database's
// German civil time, the announcement before a change, and the pulses a
// receiver gives with and without faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "evsim.h"
#include "dcf77_minutes.h"
#include "dcf77signal.h"
#include "leapseconds.h"
#include "nstime.h"
#include "simclock.h"
#include "simpps.h"

namespace {

using namespace dcf77test;

TEST(Dcf77Signal, TimegramsFollowGermanCivilTime)
{
    berlin();  // the zone database, as the daemon's decoder uses it
    // Days around the changes of 2026 and 2027, and a leap day.
    for (time_t day : {utc(2026, 3, 28, 22, 0, 0), utc(2026, 10, 24, 22, 0, 0), utc(2027, 3, 27, 22, 0, 0),
                       utc(2027, 10, 30, 22, 0, 0), utc(2028, 2, 28, 22, 0, 0), utc(2026, 12, 31, 22, 0, 0)}) {
        for (time_t t = day; t < day + 6 * 3600; t += 60) {
            auto got = dcf77_timegram(t + 17);
            minute_bits want = encode(announced(t));
            for (int k = 17; k < 60; k++)
                ASSERT_EQ(got[k], want[k]) << "minute " << t << " position " << k;
            ASSERT_EQ(got[15], -1);
            ASSERT_EQ(got[19], -1);
            ASSERT_EQ(dcf77_summer_time(t), localtime(&t)->tm_isdst > 0) << t;
        }
    }
}

// The announcement bit is set in the timegrams of the hour before a change.
TEST(Dcf77Signal, AnnouncesAChangeForAnHour)
{
    const time_t change = utc(2026, 10, 25, 1, 0, 0);
    int announced_minutes = 0;
    for (time_t t = change - 3 * 3600; t < change + 3600; t += 60) {
        bool set = dcf77_timegram(t)[16] > 0;
        announced_minutes += set;
        bool within = t >= change - 3600 && t < change;
        EXPECT_EQ(set, within) << t - change;
    }
    EXPECT_EQ(announced_minutes, 60);
    // The minute before the change already announces standard time.
    EXPECT_EQ(dcf77_timegram(change - 60)[18], 1);
    EXPECT_EQ(dcf77_timegram(change - 120)[17], 1);
}

// A leap second is announced by bit 19 in the timegrams of the hour before
// it; the minute it ends sends a zero bit in its second 59.
TEST(Dcf77Signal, AnnouncesALeapSecondForAnHour)
{
    const time_t leap = utc(2017, 1, 1, 0, 0, 0);
    int announced_minutes = 0;
    for (time_t t = leap - 3 * 3600; t < leap + 3600; t += 60) {
        auto bits = dcf77_timegram(t);
        bool set = bits[19] > 0;
        announced_minutes += set;
        EXPECT_EQ(set, t >= leap - 3600 && t < leap) << t - leap;
        EXPECT_EQ(bits[59], t == leap - 60 ? -1 : 0) << t - leap;
    }
    EXPECT_EQ(announced_minutes, 60);
    // No leap second after the last one of the table.
    EXPECT_EQ(dcf77_timegram(utc(2026, 12, 31, 23, 59, 0))[59], 0);
}

// A deleted second is announced as an inserted one is; the minute it ends
// has 59 seconds, its second 58 the minute mark without a pulse.
TEST(Dcf77Signal, ADeletedSecondShortensTheMinute)
{
    const time_t leap = utc(2027, 7, 1, 0, 0, 0);
    const sim_leap table[] = {{leap, -1}};
    leap_table_use(table, 1);
    int announced_minutes = 0;
    for (time_t t = leap - 2 * 3600; t < leap + 3600; t += 60) {
        auto bits = dcf77_timegram(t);
        announced_minutes += bits[19] > 0;
        EXPECT_EQ(bits[19] > 0, t >= leap - 3600 && t < leap) << t - leap;
        EXPECT_EQ(bits[58] == 0, t == leap - 60) << t - leap;
        EXPECT_EQ(bits[59], 0) << t - leap;
    }
    EXPECT_EQ(announced_minutes, 60);
    leap_table_use(nullptr, 0);
}

class Dcf77SignalPulses : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!evSimActive())
            evSimEnable(evConsTime(1000, 0));
        simpps_reset();
        start_at(utc(2026, 12, 18, 12, 0, 0));
        simclock_set_timebase(nullptr);  // moved by hand
    }
    void start_at(time_t t)
    {
        struct simclock_config cfg = {};
        cfg.start = {t, 0};
        simclock_init(&cfg);
        t0_ = t;
    }
    time_t t0_ = 0;
    void TearDown() override { simpps_reset(); }

    // The pulses the device shows over `seconds`, as (start, width) in true
    // seconds after the start.
    std::vector<std::pair<double, double>> pulses(const char *path, int seconds)
    {
        int fd = simpps_open(path, 0);
        pps_handle_t h;
        EXPECT_EQ(simpps_create(fd, &h), 0);
        pps_params_t p{};
        EXPECT_EQ(simpps_getparams(h, &p), 0);
        p.mode |= PPS_CAPTUREASSERT | PPS_CAPTURECLEAR;
        EXPECT_EQ(simpps_setparams(h, &p), 0);
        std::vector<std::pair<double, double>> out;
        pps_seq_t seen = 0;
        const double t0 = static_cast<double>(t0_);
        for (int i = 0; i < seconds * 100; i++) {
            simclock_advance(0.01);
            pps_info_t info;
            EXPECT_EQ(simpps_fetch(h, PPS_TSFMT_TSPEC, &info, nullptr), 0);
            if (info.clear_sequence != seen) {
                seen = info.clear_sequence;
                double a = info.assert_timestamp.tv_sec - t0 + info.assert_timestamp.tv_nsec * 1e-9;
                double c = info.clear_timestamp.tv_sec - t0 + info.clear_timestamp.tv_nsec * 1e-9;
                out.push_back({a, c - a});
            }
        }
        simpps_close(fd);
        return out;
    }
};

TEST_F(Dcf77SignalPulses, CleanSignalIsTheTimegram)
{
    ASSERT_EQ(simpps_add_dcf77("/dev/dcf", dcf77_signal{}, 1), 0);
    auto got = pulses("/dev/dcf", 130);
    ASSERT_EQ(got.size(), 130u - 3) << "none in the three minute marks";
    const time_t t0 = utc(2026, 12, 18, 12, 0, 0);
    for (const auto &[start, width] : got) {
        long s = std::lround(start - 0.048);
        EXPECT_NEAR(start - s, 0.048, 1e-9);
        int bit = dcf77_timegram(t0 + s)[(t0 + s) % 60];
        EXPECT_NEAR(width, bit > 0 ? 0.2 : 0.1, 1e-9) << s;
        EXPECT_NE((t0 + s) % 60, 59);
    }
}

// The leap second at the end of 2016: the minute 23:59 UTC has 61
// seconds, a zero bit in its second 59 and no pulse in the inserted second
// 60; the next minute's pulses come one true second later than without.
TEST_F(Dcf77SignalPulses, LeapSecondIsTheSixtyFirstSecond)
{
    const time_t leap = utc(2017, 1, 1, 0, 0, 0);
    start_at(leap - 120);
    ASSERT_EQ(simpps_add_dcf77("/dev/dcf", dcf77_signal{}, 1), 0);
    auto got = pulses("/dev/dcf", 180);
    std::vector<int> seconds;
    for (const auto &[start, width] : got) {
        long s = std::lround(start - 0.048);
        seconds.push_back(static_cast<int>(s));
        time_t u = t0_ + s - (s > 120 ? 1 : 0);  // UTC of true second s
        int bit = dcf77_timegram(u)[u % 60];
        EXPECT_NE(bit, 0) << s;
        EXPECT_NEAR(width, bit > 0 ? 0.2 : 0.1, 1e-9) << s;
    }
    auto has = [&](int s) { return std::find(seconds.begin(), seconds.end(), s) != seconds.end(); };
    EXPECT_FALSE(has(59)) << "23:58:59, a minute mark";
    EXPECT_TRUE(has(119)) << "23:59:59, the zero bit of a minute of 61 seconds";
    EXPECT_FALSE(has(120)) << "23:59:60";
    EXPECT_TRUE(has(121)) << "00:00:00";
    EXPECT_FALSE(has(180)) << "00:00:59";
    EXPECT_EQ(got.size(), 179u - 2) << "seconds 1-179 but 59 and 120";
}

// A deleted second at the end of June 2027: 23:59:58 is the minute mark,
// and the true second after it is 00:00:00 already.
TEST_F(Dcf77SignalPulses, DeletedSecondMakesAMinuteOfFiftyNine)
{
    const time_t leap = utc(2027, 7, 1, 0, 0, 0);
    const sim_leap table[] = {{leap, -1}};
    leap_table_use(table, 1);
    start_at(leap - 120);
    ASSERT_EQ(simpps_add_dcf77("/dev/dcf", dcf77_signal{}, 1), 0);
    auto got = pulses("/dev/dcf", 180);
    std::vector<int> seconds;
    for (const auto &[start, width] : got) {
        long s = std::lround(start - 0.048);
        seconds.push_back(static_cast<int>(s));
        time_t u = t0_ + s + (s >= 119 ? 1 : 0);  // UTC of true second s
        int bit = dcf77_timegram(u)[u % 60];
        EXPECT_NE(bit, 0) << s;
        EXPECT_NEAR(width, bit > 0 ? 0.2 : 0.1, 1e-9) << s;
    }
    auto has = [&](int s) { return std::find(seconds.begin(), seconds.end(), s) != seconds.end(); };
    EXPECT_FALSE(has(59)) << "23:58:59, a minute mark";
    EXPECT_TRUE(has(117)) << "23:59:57";
    EXPECT_FALSE(has(118)) << "23:59:58, the minute mark of a minute of 59 seconds";
    EXPECT_TRUE(has(119)) << "00:00:00";
    EXPECT_FALSE(has(178)) << "00:00:59";
    EXPECT_EQ(got.size(), 179u - 3) << "seconds 1-179 but 59, 118 and 178";
    leap_table_use(nullptr, 0);
}

TEST_F(Dcf77SignalPulses, FaultsAtTheirRates)
{
    dcf77_signal sig;
    sig.drop = 0.1;
    sig.ber = 0.1;
    sig.extra = 0.2;
    sig.jitter = 0.001;
    sig.delay = 0.02;
    ASSERT_EQ(simpps_add_dcf77("/dev/dcf", sig, 7), 0);
    auto got = pulses("/dev/dcf", 600);
    const time_t t0 = utc(2026, 12, 18, 12, 0, 0);
    int spikes = 0, bits = 0, flipped = 0;
    for (const auto &[start, width] : got) {
        if (width < 0.06) {
            spikes++;
            continue;
        }
        long s = std::lround(start - 0.02);
        EXPECT_NEAR(start - s, 0.02, 0.006);
        bits++;
        int bit = dcf77_timegram(t0 + s)[(t0 + s) % 60];
        flipped += (width > 0.15) != (bit > 0);
    }
    // 590 seconds with a bit; 10 % missing, 10 % of the rest flipped, a
    // spike in 20 % of all seconds: each well inside three sigma.
    EXPECT_NEAR(bits, 531, 3 * 7.3);
    EXPECT_NEAR(flipped, 53, 3 * 6.9);
    EXPECT_NEAR(spikes, 120, 3 * 9.8);
}

TEST(Dcf77Signal, RefusesRatesOutsideZeroToOne)
{
    dcf77_signal sig;
    sig.ber = 1.5;
    EXPECT_EQ(simpps_add_dcf77("/dev/bad", sig, 1), -1);
    sig.ber = 0;
    sig.delay = -0.1;
    EXPECT_EQ(simpps_add_dcf77("/dev/bad", sig, 1), -1);
}

} // namespace
