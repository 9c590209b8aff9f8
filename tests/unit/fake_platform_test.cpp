// What every unit-test binary runs under: the fake platform, which refuses
// and fails the test for every entry the test gave no behaviour, and the
// kernel filter, which refuses every clock-setting system call of the
// process.  The probes of the filter would change nothing even without it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include "fake_platform.h"
#include "platform.h"

namespace {

TEST(FakePlatform, EntryWithoutBehaviourFailsTheTestAndIsRefused)
{
    struct timespec ts = {1, 2};
    struct timex tx = {};
    int rc = 0;
    EXPECT_NONFATAL_FAILURE(rc = plat_clock_settime(&ts), "clock_settime_real");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NONFATAL_FAILURE(rc = plat_ntp_adjtime(&tx), "ntp_adjtime");
    EXPECT_EQ(rc, -1);
    EXPECT_NONFATAL_FAILURE(rc = platform->pps_open("/dev/pps0", 0), "pps_open");
    EXPECT_EQ(rc, -1);
    EXPECT_NONFATAL_FAILURE(rc = platform->pps_fetch(0, 0, nullptr, nullptr), "pps_fetch");
    EXPECT_EQ(rc, -1);
}

TEST(FakePlatform, InstalledBehaviourIsCalledAndDroppedAfterTheTest)
{
    int calls = 0;
    harness::fake_platform().clock_gettime_real = [&calls](struct timespec *ts) {
        ++calls;
        *ts = {1797595200, 5};
        return 0;
    };
    EXPECT_EQ(plat_time(), 1797595200);
    EXPECT_EQ(calls, 1);
    harness::fake_platform_reset();
    int rc = 0;
    EXPECT_NONFATAL_FAILURE(rc = static_cast<int>(plat_time()), "clock_gettime_real");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(calls, 1);
    // Left installed for the next test to find gone.
    harness::fake_platform().ntp_adjtime = [](struct timex *) { return 0; };
}

// In a run of the whole binary this follows the test above, whose behaviour
// must not survive it.
TEST(FakePlatform, EveryTestStartsWithoutBehaviours)
{
    EXPECT_FALSE(harness::fake_platform().clock_gettime_real);
    EXPECT_FALSE(harness::fake_platform().ntp_adjtime);
    EXPECT_FALSE(harness::fake_platform().pps_open);
}

TEST(FakePlatform, KernelRefusesClockSettingCalls)
{
    // Unfiltered, each of these would succeed without changing anything or
    // fail with EINVAL; filtered, each is refused before it is looked at.
    errno = 0;
    EXPECT_EQ(syscall(SYS_settimeofday, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    struct timex tx = {}; // modes 0: a reading
    errno = 0;
    EXPECT_EQ(adjtimex(&tx), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(clock_adjtime(CLOCK_REALTIME, &tx), -1);
    EXPECT_EQ(errno, EPERM);
    const struct timespec bad = {0, -1};
    errno = 0;
    EXPECT_EQ(syscall(SYS_clock_settime, CLOCK_REALTIME, &bad), -1);
    EXPECT_EQ(errno, EPERM);
    // Reading stays allowed.
    struct timespec now;
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
}

} // namespace
