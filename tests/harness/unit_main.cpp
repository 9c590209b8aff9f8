// main() of every unit-test binary.  Before any test runs, the kernel filter
// of the simulator makes every clock-setting system call of this process
// fail, and the fake platform becomes the table in use; around every test its
// behaviours are dropped.  A unit test can thus never set or steer this
// machine's clock, not even through a mistake.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "guard.h"

namespace {

class FreshPlatform : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { harness::fake_platform_reset(); }
    void OnTestEnd(const ::testing::TestInfo &) override { harness::fake_platform_reset(); }
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    guard_real_clock_or_exit(argv[0]);
    harness::fake_platform_reset();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshPlatform);
    return RUN_ALL_TESTS();
}
