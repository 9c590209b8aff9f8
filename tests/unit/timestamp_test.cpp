// Timestamps: conversions into binary fixed point and back, formatting,
// differences, and the NTP time of the (faked) real-time clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "horlo.h"
#include "fake_platform.h"

namespace {

struct ts make_tv(int32_t sec, int32_t usec)
{
    struct ts t {};
    t.fmt = TS_TIMEVAL;
    t.ts.tv.sec = sec;
    t.ts.tv.usec = usec;
    return t;
}

// Takes seconds and nanoseconds apart, so tests can hand in the extremes of the signed 32-bit
// seconds as well as ordinary times.
struct ts make_tsp(int32_t sec, int32_t nsec)
{
    struct ts t {};
    t.fmt = TS_TIMESPEC;
    t.ts.ts.sec = sec;
    t.ts.ts.nsec = nsec;
    return t;
}

struct ts make_ntp(uint64_t v)
{
    struct ts t {};
    t.fmt = TS_NTPTIME;
    t.ts.ntp = v;
    return t;
}

// Takes its argument by value, so whatever TsFormat does to the timestamp stays in the copy. The
// returned text becomes a std::string before buf goes out of scope.
std::string format(struct ts t)
{
    char buf[50];
    return TsFormat(&t, buf);
}

TEST(Timestamp, LayoutMatchesTheFileFormat)
{
    // Eight different byte values, so that a swapped half or a wrong byte order shows up: the low
    // word 0x55667788 is stored as 88 77 66 55 from offset 4, the high word as 44 33 22 11 from
    // offset 8.
    struct ts t = make_ntp(0x1122334455667788ULL);
    const auto *b = reinterpret_cast<const unsigned char *>(&t);
    EXPECT_EQ(b[0], TS_NTPTIME);
    // fraction (low 32 bits) at offset 4, seconds at offset 8, little-endian
    EXPECT_EQ(b[4], 0x88);
    EXPECT_EQ(b[7], 0x55);
    EXPECT_EQ(b[8], 0x44);
    EXPECT_EQ(b[11], 0x11);
}

struct RoundTrip {
    const char *what;
    struct ts in;
    long long sec;
    long nsec;  // what TsTimespec gives back
    long usec;  // what TsTimeval gives back
};

class TimestampRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TimestampRoundTrip, TruncatesThroughBinaryFixedPoint)
{
    const RoundTrip &c = GetParam();
    // The conversions rewrite their argument as TS_BINTIME, which the last check relies on. With
    // one shared variable the second conversion would start from the first one's result instead of
    // the original format.
    struct ts a = c.in, b = c.in;
    struct timespec tsp {};
    struct timeval tv {};
    TsTimespec(&a, &tsp);
    TsTimeval(&b, &tv);
    EXPECT_EQ(tsp.tv_sec, c.sec) << c.what;
    EXPECT_EQ(tsp.tv_nsec, c.nsec) << c.what;
    EXPECT_EQ(tv.tv_sec, c.sec) << c.what;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.what;
    EXPECT_EQ(a.fmt, (uint32_t)TS_BINTIME) << c.what;
}

// Expected values follow from a 32-bit fraction that is cut off, not rounded. Half a second
// becomes 0x7fffffff, which reads back as 499999999 ns. 1 ns is 4.29 units of 2^-32 s, kept as 4,
// or 0.93 ns, so it reads 0. 1 us becomes 4294 units, or 999.77 ns, hence 999 ns and 0 us. An NTP
// quarter second is exactly 0x40000000 and loses nothing. The 1900 case uses a fraction of 1
// because an NTP value of 0 would be invalid; its seconds are 2^32 - 2208988800 = 2085978496.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampRoundTrip,
    ::testing::Values(
        RoundTrip{"half a second in ns", make_tsp(0, 500000000), 0, 499999999, 499999},
        RoundTrip{"1 ns", make_tsp(7, 1), 7, 0, 0},
        RoundTrip{"half a second in us", make_tv(0, 500000), 0, 499999999, 499999},
        RoundTrip{"1 us", make_tv(3, 1), 3, 999, 0},
        RoundTrip{"NTP era start is 1970", make_ntp(2208988800ULL << 32), 0, 0, 0},
        RoundTrip{"NTP quarter second",
                  make_ntp(((2208988800ULL + 100) << 32) | 0x40000000U), 100, 250000000,
                  250000},
        // No range check: NTP seconds before 1970 wrap in 32 bits.
        RoundTrip{"NTP 1 s before 1970", make_ntp(2208988799ULL << 32), -1, 0, 0},
        RoundTrip{"NTP second 0 (1900)", make_ntp(1ULL), 2085978496, 0, 0}));

TEST(Timestamp, ZeroValuesBecomeInvalidAndZeroed)
{
    struct ts cases[] = {make_tv(0, 0), make_tsp(0, 0), make_ntp(0)};
    for (auto &t : cases) {
        // The garbage proves that the whole raw array is cleared, not just the eight bytes that
        // hold the value.
        memset(t.ts.raw + 8, 0xa5, 4); // bytes outside the value
        TsNormalize(&t);
        EXPECT_EQ(t.fmt, (uint32_t)TS_INVALID);
        for (unsigned char c : t.ts.raw)
            EXPECT_EQ(c, 0);
    }
    // A zero value already in the binary format has to turn invalid too, although there is nothing
    // to convert.
    struct ts bt {};
    bt.fmt = TS_BINTIME;
    TsNormalize(&bt);
    EXPECT_EQ(bt.fmt, (uint32_t)TS_INVALID);
}

TEST(Timestamp, NTPtimeZeroOnlyForValuesInvalidFromTheStart)
{
    // Starts nonzero, so that the 0 expected below must have been written by the call.
    uint64_t ntp = 1;
    struct ts inv {};
    TsNTPtime(&inv, &ntp);
    EXPECT_EQ(ntp, 0u);

    // A zero timeval also ends up invalid, but only during the conversion, so it still yields the
    // NTP time of 1970 rather than 0.
    struct ts zero_tv = make_tv(0, 0);
    TsNTPtime(&zero_tv, &ntp);
    EXPECT_EQ(ntp, 2208988800ULL << 32);
    EXPECT_EQ(zero_tv.fmt, (uint32_t)TS_INVALID);

    struct ts half = make_tsp(1, 500000000);
    TsNTPtime(&half, &ntp);
    EXPECT_EQ(ntp >> 32, 2208988801ULL);
    EXPECT_EQ(ntp & 0xffffffffU, 0x7fffffffU); // truncated just below 0x80000000
}

TEST(Timestamp, FormatText)
{
    // Seconds are right-aligned in ten columns, followed by a point and nine digits, 20 characters
    // in all; the text for an invalid timestamp has the same width.
    EXPECT_EQ(format(make_tsp(1, 500000000)), "         1.499999999");
    EXPECT_EQ(format(make_tsp(0, 0)), " *invalid_timestamp*");
    // The lowest 32-bit second needs eleven columns and widens the text instead of being cut. It
    // is written as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(format(make_tsp(-2147483647 - 1, 0)), "-2147483648.000000000");
    EXPECT_EQ(format(make_tv(1234567890, 250000)), "1234567890.249999999");
}

TEST(Timestamp, FormatAllocatesWithoutBuffer)
{
    struct ts t = make_tsp(2, 0);
    // With a null buffer the result is allocated, and the caller has to free() it.
    char *s = TsFormat(&t, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "         2.000000000");
    free(s);
}

TEST(Timestamp, DiffOfInvalidIsNaN)
{
    // Either operand being invalid is enough for NaN: first the left one, a zero time, then the
    // right one, an empty struct.
    struct ts zero = make_tsp(0, 0), one = make_tsp(1, 0);
    EXPECT_TRUE(std::isnan(TsDiff(&zero, &one)));
    struct ts one2 = make_tsp(1, 0), inv {};
    EXPECT_TRUE(std::isnan(TsDiff(&one2, &inv)));
}

TEST(Timestamp, DiffValues)
{
    // 1 ns is stored as 4 units of 2^-32 s, or 0.931 ns, which the tolerance of 0.1 ns just
    // admits.
    struct ts a = make_tsp(10, 1), b = make_tsp(10, 0);
    EXPECT_NEAR(TsDiff(&a, &b), 1e-9, 1e-10);

    // Operands of different formats can be subtracted: 5 - 7.5 = -2.5.
    struct ts c = make_tsp(5, 0), d = make_tv(7, 500000);
    EXPECT_NEAR(TsDiff(&c, &d), -2.5, 1e-9);

    // Seconds differ as signed 32-bit values, across the wrap.
    struct ts e = make_tsp(-2147483647 - 1, 0), f = make_tsp(2147483647, 0);
    // -2147483648 - 2147483647 = -4294967295, which is 1 modulo 2^32.
    EXPECT_DOUBLE_EQ(TsDiff(&e, &f), 1.0);
}

TEST(Timestamp, UnknownFormatIsReportedAndInvalid)
{
    struct ts t {};
    t.fmt = 9;
    // A nonzero value, so the check for 0 at the end shows that the contents were cleared.
    t.ts.tv.sec = 5;
    testing::internal::CaptureStderr();
    TsNormalize(&t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timestamp format 9");
    EXPECT_EQ(t.fmt, (uint32_t)TS_INVALID);
    EXPECT_EQ(t.ts.tv.sec, 0);
}

struct timespec fake_now;
int fake_rc;
int fake_gettime(struct timespec *ts)
{
    *ts = fake_now;
    return fake_rc;
}

class TimestampClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::fake_platform().clock_gettime_real = fake_gettime;
        // The result code outlives a test, so a failure set by one must not reach the next.
        fake_rc = 0;
    }
};

TEST_F(TimestampClock, NTPNowReadsThroughThePlatform)
{
    fake_now = {1700000000, 500000000};
    uint64_t now = TsNTPNow();
    EXPECT_EQ(now >> 32, 1700000000ULL + 2208988800ULL);
    // Reading the clock divides the shifted nanoseconds exactly, so half a second is 0x80000000
    // here and not the 0x7fffffff of the converted formats.
    EXPECT_EQ(now & 0xffffffffU, 0x80000000U);

    fake_now = {0, 999999999};
    now = TsNTPNow();
    EXPECT_EQ(now >> 32, 2208988800ULL);
    EXPECT_EQ(now & 0xffffffffU, (999999999ULL << 32) / 1000000000ULL);

    // Seconds wrap modulo 2^32 (the 2036 era change).
    fake_now = {(time_t)4294967296LL - 2208988800LL, 0};
    EXPECT_EQ(TsNTPNow() >> 32, 0u);
}

TEST_F(TimestampClock, NTPNowWithoutClockIsZero)
{
    // The fake still fills in a plausible time, so 0 can only come from the failing return code.
    fake_now = {1700000000, 0};
    fake_rc = -1;
    EXPECT_EQ(TsNTPNow(), 0u);
}

} // namespace
