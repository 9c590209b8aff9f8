// The log handles of the kernel clock interface and the loop filter
// ("debug pll", warnings, info): quiet by default and never the system log,
// or routed to standard error for a test to capture.  For unit tests, which
// link the daemon's code.
#ifndef HORLO_TEST_PLL_LOGS_H
#define HORLO_TEST_PLL_LOGS_H

#include <gtest/gtest.h>

#include <string>

#include "../../main/internal.h"

namespace harness {

inline void set_pll_log_flags(unsigned flags)
{
    for (struct logh *h : {L_pll, Lwarn, Linfo})
        if (h)
            h->flags = flags;
}

// Routes them to standard error and starts capturing it.
inline void capture_pll_logs()
{
    set_pll_log_flags(LOG_F_ENABLE | LOG_F_STDERR);
    testing::internal::CaptureStderr();
}

// What they wrote since capture_pll_logs(); quiet again afterwards.
inline std::string captured_pll_logs()
{
    std::string s = testing::internal::GetCapturedStderr();
    set_pll_log_flags(0);
    return s;
}

} // namespace harness

#endif
