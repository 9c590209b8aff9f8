// The one platform table of the unit tests.  Each entry calls the behaviour
// the running test installed for it; where the test installed none, the call
// fails the test and is refused (-1, errno EPERM), so no unit test reaches
// the machine's clock or its PPS devices unless it says so.  The table is in
// use from the start of every unit-test binary, and every behaviour is
// dropped around every test (unit_main.cpp).
#ifndef HORLO_TEST_FAKE_PLATFORM_H
#define HORLO_TEST_FAKE_PLATFORM_H

#include <functional>

#include "platform.h"

namespace harness {

// One behaviour per entry of struct platform_ops, under the same name.
struct FakePlatform {
    std::function<int(struct timespec *)> clock_gettime_real;
    std::function<int(const struct timespec *)> clock_settime_real;
    std::function<int(struct timex *)> ntp_adjtime;
    std::function<int(const char *, int)> pps_open;
    std::function<int(int)> pps_close;
    std::function<int(int, pps_handle_t *)> pps_create;
    std::function<int(pps_handle_t)> pps_destroy;
    std::function<int(pps_handle_t, int *)> pps_getcap;
    std::function<int(pps_handle_t, pps_params_t *)> pps_getparams;
    std::function<int(pps_handle_t, const pps_params_t *)> pps_setparams;
    std::function<int(pps_handle_t, int, pps_info_t *, const struct timespec *)> pps_fetch;
    std::function<int(const char *, const struct serial_settings *, const char **)> serial_open;
    std::function<ssize_t(int, void *, size_t)> serial_read;
    std::function<ssize_t(int, const void *, size_t)> serial_write;
    std::function<int(int)> serial_close;
};

// The behaviours of the fake table, which is the table in use once this
// returns: a test assigns the members it needs.
FakePlatform &fake_platform();
// Drops every behaviour and puts the fake table back in use.
void fake_platform_reset();

// A clock_gettime_real behaviour for a test whose event loop runs on the
// machine's own time: reads CLOCK_REALTIME, and nothing more.
int machine_clock(struct timespec *ts);

// A system clock that reads `now`, refuses to be set and takes every
// ntp_adjtime call without effect: for tests of what the daemon decides,
// not of what it writes to the clock.
void use_fake_clock(std::function<int(struct timespec *)> now);

// Serial ports of the machine (the Linux entries), for tests whose far end
// of the line is a pseudo-terminal of their own.
void use_machine_serial();

} // namespace harness

#endif
