/*
 * Opens a pseudo-terminal's master without blocking and moves bytes between it and the test.
 */
#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace harness {

Pty::Pty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const char *name = master_ >= 0 ? ptsname(master_) : nullptr;
    path_ = name ? name : "";
}

void Pty::send(const std::string &s)
{
    ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string Pty::received()
{
    std::string s;
    char buf[4096];
    ssize_t n;
    // Ends when nothing more is waiting, since the master is non-blocking; a blocking one would
    // hang here.
    while ((n = read(master_, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

void Pty::hang_up()
{
    if (master_ >= 0)
        close(master_);
    // Lets the destructor call this again after an explicit hang-up.
    master_ = -1;
}

} // namespace harness
