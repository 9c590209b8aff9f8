// The simulated system clock: frequency error, kernel frequency, steps,
// wander and the time base.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/timex.h>

#include <cmath>
#include <cstdint>

#include "nstime.h"
#include "platform.h"
#include "leapseconds.h"
#include "simclock.h"

namespace {

constexpr time_t START = 1700000000;


struct simclock_config config(double offset, double freq, double wander = 0, unsigned long seed = 1)
{
    struct simclock_config c{};
    c.start = {START, 0};
    c.offset = offset;
    c.freq = freq;
    c.wander = wander;
    c.seed = seed;
    return c;
}

void write_freq(double f)
{
    struct timex tx{};
    tx.modes = MOD_FREQUENCY | MOD_STATUS | MOD_OFFSET | MOD_NANO;
    tx.status = STA_PLL;
    tx.freq = std::lround(f * SCALED_PPM);
    ASSERT_EQ(simclock_adjtime(&tx), TIME_OK);
}

class SimClock : public ::testing::Test {
protected:
    void SetUp() override { simclock_set_timebase(nullptr); }
};

TEST_F(SimClock, FrequencyErrorAccumulates)
{
    struct simclock_config c = config(0.001, 2e-6);
    simclock_init(&c);
    EXPECT_EQ(to_ns(simclock_true()), int64_t(START) * NS_PER_SEC);
    for (int i = 0; i < 10; i++)
        simclock_advance(100.0);
    EXPECT_NEAR(simclock_offset(), 0.001 + 2e-3, 1e-12);
    struct timespec sys;
    ASSERT_EQ(simclock_gettime(&sys), 0);
    EXPECT_EQ(to_ns(sys) - to_ns(simclock_true()), 3000000);
    EXPECT_EQ(simclock_true().tv_sec, START + 1000);
}

TEST_F(SimClock, KernelFrequencyCancelsTheError)
{
    struct simclock_config c = config(0, 2e-6);
    simclock_init(&c);
    simclock_advance(100.0);
    write_freq(-2e-6);  // applies from this instant on, not before
    EXPECT_NEAR(simclock_kernel_freq(), -2e-6, 1e-15);
    simclock_advance(900.0);
    EXPECT_NEAR(simclock_offset(), 2e-4, 1e-12);
}

TEST_F(SimClock, AdjtimeReportsTheClockVariables)
{
    struct simclock_config c = config(0, 0);
    simclock_init(&c);
    write_freq(10e-6);
    struct timex tx{};  // read only
    EXPECT_EQ(simclock_adjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.freq, 655360);
    EXPECT_EQ(tx.status, STA_PLL);
    EXPECT_EQ(tx.offset, 0);
    // The kernel's limit of 500 ppm holds here too.
    write_freq(0.002);
    EXPECT_NEAR(simclock_kernel_freq(), 500e-6, 1e-15);
    errno = 0;
    EXPECT_EQ(simclock_adjtime(nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(SimClock, SettimeSteps)
{
    struct simclock_config c = config(-0.5, 0);
    simclock_init(&c);
    simclock_advance(10.0);
    struct timespec target{START + 15, 250000000};
    ASSERT_EQ(simclock_settime(&target), 0);
    EXPECT_EQ(simclock_steps(), 1);
    EXPECT_NEAR(simclock_offset(), 5.25, 1e-12);
    struct timespec sys;
    simclock_gettime(&sys);
    EXPECT_EQ(to_ns(sys), to_ns(target));

    struct timespec bad{START, 1000000000};
    errno = 0;
    EXPECT_EQ(simclock_settime(&bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(simclock_steps(), 1);
    EXPECT_NEAR(simclock_offset(), 5.25, 1e-12);
}

double wander_run(unsigned long seed)
{
    struct simclock_config c = config(0, 0, 1e-9, seed);
    simclock_init(&c);
    for (int i = 0; i < 36; i++)
        simclock_advance(100.0);
    return simclock_offset();
}

TEST_F(SimClock, WanderIsDeterministicPerSeed)
{
    double a = wander_run(7), b = wander_run(7), other = wander_run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_NE(a, 0.0);
    // A random walk of 1e-9 per sqrt(s) over an hour: about 1e-9 * 3600^1.5 / sqrt(3).
    EXPECT_LT(std::fabs(a), 1e-3);
}

TEST_F(SimClock, WanderDoesNotDependOnReadingPattern)
{
    struct simclock_config c = config(0, 0, 1e-9, 3);
    simclock_init(&c);
    simclock_advance(500.0);
    double once = simclock_offset();
    simclock_init(&c);
    for (int i = 0; i < 2000; i++) {
        simclock_advance(0.25);
        simclock_offset();
    }
    EXPECT_NEAR(simclock_offset(), once, 1e-15);
}

struct timespec tb_elapsed{0, 0};
struct timespec timebase() { return tb_elapsed; }

TEST_F(SimClock, ExternalTimeBase)
{
    tb_elapsed = {50, 0};
    simclock_set_timebase(timebase);
    struct simclock_config c = config(0.002, 1e-6);
    simclock_init(&c);
    // True time starts at the configured start whatever the time base reads.
    EXPECT_EQ(to_ns(simclock_true()), int64_t(START) * NS_PER_SEC);
    tb_elapsed = {86450, 0};  // a day later
    EXPECT_EQ(to_ns(simclock_true()), (int64_t(START) + 86400) * NS_PER_SEC);
    EXPECT_NEAR(simclock_offset(), 0.002 + 0.0864, 1e-9);
    // A time base that goes back leaves the model alone.
    tb_elapsed = {86440, 0};
    EXPECT_NEAR(simclock_offset(), 0.002 + 0.0864, 1e-9);
    simclock_set_timebase(nullptr);
}

TEST_F(SimClock, SystemReadingAtANearbyTrueInstant)
{
    struct simclock_config c = config(0.01, 100e-6);
    simclock_init(&c);
    simclock_advance(1.0);  // offset 0.0101
    struct timespec t = simclock_true();
    t.tv_nsec += 500000000;  // half a second ahead
    struct timespec sys = simclock_system_at(t);
    EXPECT_EQ(to_ns(sys) - to_ns(t), 10150000);
    EXPECT_NEAR(simclock_offset(), 0.0101, 1e-12);  // nothing moved
}

TEST_F(SimClock, DayOfSmallStepsKeepsExactTrueTime)
{
    struct simclock_config c = config(0, 0);
    simclock_init(&c);
    for (int i = 0; i < 86400 * 10; i++)
        simclock_advance(0.1);
    EXPECT_EQ(to_ns(simclock_true()), (int64_t(START) + 86400) * NS_PER_SEC);
}

} // namespace

namespace {

int write_status(int status)
{
    struct timex tx{};
    tx.modes = MOD_STATUS;
    tx.status = status;
    return simclock_adjtime(&tx);
}

// The kernel's leap second as Linux applies it: armed by its status bit, at
// the end of the UTC day of the system clock the second 23:59:59 repeats
// (inserted) or is skipped (deleted), once, until the bit is cleared.
TEST_F(SimClock, KernelLeapSecondRepeatsOrSkipsTheLastSecondOfTheDay)
{
    constexpr time_t DAY_END = 1483228800;  // 2017-01-01 00:00:00 UTC
    struct Case {
        int status;
        // System clock readings, as seconds before/after DAY_END, at true
        // 9.5, 10.5 and 11.5 s after 23:59:50.
        double read[3];
        int leaps;
        int state_after;
    } cases[] = {
        {STA_INS, {-0.5, -0.5, 0.5}, 1, TIME_WAIT},
        {STA_DEL, {0.5, 1.5, 2.5}, -1, TIME_WAIT},
        {0, {-0.5, 0.5, 1.5}, 0, TIME_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        struct simclock_config cfg = config(0, 0);
        cfg.start = {DAY_END - 10, 0};
        simclock_init(&cfg);
        write_status(STA_PLL | c.status);
        simclock_advance(9.5);
        for (double want : c.read) {
            struct timespec sys;
            ASSERT_EQ(simclock_gettime(&sys), 0);
            EXPECT_NEAR(double(to_ns(sys) - int64_t(DAY_END) * NS_PER_SEC) * 1e-9, want, 1e-9);
            simclock_advance(1.0);
        }
        EXPECT_EQ(simclock_leap_seconds(), c.leaps);
        // Once only, whatever the bit says meanwhile; cleared, the state is
        // back to normal.
        EXPECT_EQ(write_status(STA_PLL | c.status), c.state_after);
        simclock_advance(86400);
        EXPECT_EQ(simclock_leap_seconds(), c.leaps);
        EXPECT_EQ(write_status(STA_PLL), TIME_OK);
    }
}

// The offset against UTC across a leap second of the run: a kernel that
// applies it keeps the offset it had, a hair ahead or behind, even at the
// very instant the second turns; one that does not is a second off after
// it (ahead past an inserted second, behind past a deleted one).
TEST_F(SimClock, OffsetAgainstUtcAcrossALeapSecond)
{
    constexpr time_t LEAP = 1814400000;  // 2027-07-01 00:00:00 UTC
    struct Case {
        int sign;
        int status;
        double offset;
        // Against UTC at 0.5 s before, at, 0.5 s and 1.5 s after the true
        // instant where UTC leaps (23:59:60 begins, or 23:59:59 is skipped),
        // less `offset`.
        double utc[4];
    } cases[] = {
        {+1, STA_INS, 1e-6, {0, 0, 0, 0}},
        {+1, STA_INS, -1e-6, {0, 0, 0, 0}},
        {-1, STA_DEL, 1e-6, {0, 0, 0, 0}},
        {-1, STA_DEL, -1e-6, {0, 0, 0, 0}},
        {+1, 0, 1e-6, {0, 1, 1, 1}},
        {+1, 0, -1e-6, {0, 0, 1, 1}},
        {-1, 0, 1e-6, {0, -1, -1, -1}},
        {-1, 0, -1e-6, {0, 0, -1, -1}},
    };
    struct table_reset {
        ~table_reset() { leap_table_use(nullptr, 0); }
    } reset;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sign << " " << c.status << " " << c.offset);
        const sim_leap leap = {LEAP, c.sign};
        leap_table_use(&leap, 1);
        const time_t turn = c.sign > 0 ? LEAP : LEAP - 1;
        struct simclock_config cfg = config(c.offset, 0);
        cfg.start = {turn - 10, 0};
        simclock_init(&cfg);
        write_status(STA_PLL | c.status);
        const double at[4] = {-0.5, 0, 0.5, 1.5};
        double now = -10;
        for (int i = 0; i < 4; i++) {
            simclock_advance(at[i] - now);
            now = at[i];
            EXPECT_NEAR(simclock_utc_offset(), c.offset + c.utc[i], 1e-9) << at[i];
        }
        EXPECT_EQ(simclock_leap_seconds(), c.status ? c.sign : 0);
    }
}

} // namespace
