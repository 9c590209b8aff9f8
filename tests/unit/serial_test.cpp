// Serial ports on the machine: SerialOpen's set-up of a terminal for each
// framing a receiver may need, the step it names when it fails, and
// SerialRead's three answers -- bytes, nothing yet, a line that is gone.
// The far end of each line is a pseudo-terminal of the test's own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "fake_platform.h"
#include "horlo.h"
#include "pseudo_terminal.h"

namespace {

using harness::Pty;

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override { harness::use_machine_serial(); }
};

struct framing_case {
    struct serial_settings s;
    speed_t speed;
    tcflag_t cflags;   // CSTOPB and PARODD as they must be
    cc_t vtime;
};

// A pseudo-terminal keeps the rate, the stop bits and the sense of parity
// it is given, but always reports 8 bits without parity (CSIZE, PARENB).
constexpr tcflag_t PTY_KEEPS = CSTOPB | PARODD;

TEST_F(Serial, APortIsRawNonBlockingAndFramedAsAsked)
{
    const framing_case cases[] = {
        {{9600, 8, 'N', 1, 20}, B9600, 0, 20},             // Oncore M12
        {{4800, 8, 'N', 1, 0}, B4800, 0, 0},               // NMEA 0183
        {{115200, 8, 'N', 1, 0}, B115200, 0, 0},           // u-blox
        {{19200, 7, 'E', 2, 5}, B19200, CSTOPB, 5},
        {{38400, 8, 'O', 1, 300}, B38400, PARODD, 255},
    };
    for (const auto &c : cases) {
        Pty pty;
        const char *failed = nullptr;
        int fd = SerialOpen(pty.path().c_str(), &c.s, &failed);
        ASSERT_GE(fd, 0) << c.s.baud << ": " << (failed ? failed : "") << ": " << strerror(errno);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.s.baud;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.s.baud;
        EXPECT_EQ(t.c_cflag & PTY_KEEPS, c.cflags) << c.s.baud;
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CRTSCTS), tcflag_t(CLOCAL | CREAD)) << c.s.baud;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << c.s.baud;
        EXPECT_EQ(t.c_iflag & (IXON | ICRNL | ISTRIP), 0u) << c.s.baud;
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.s.parity != 'N') << c.s.baud;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.s.baud;
        EXPECT_EQ(t.c_cc[VMIN], 0) << c.s.baud;
        EXPECT_EQ(t.c_cc[VTIME], c.vtime) << c.s.baud;
        int fl = fcntl(fd, F_GETFL);
        EXPECT_NE(fl & O_NONBLOCK, 0) << c.s.baud;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.s.baud;
        EXPECT_EQ(SerialClose(fd), 0);
    }
}

struct failure_case {
    const char *path;   // nullptr: a pseudo-terminal
    struct serial_settings s;
    const char *step;
    int error;
};

TEST_F(Serial, AFailedOpenNamesItsStepAndLeavesNoDescriptor)
{
    const failure_case cases[] = {
        {"/nonexistent/tty", {9600, 8, 'N', 1, 0}, "open", ENOENT},
        {"/dev/null", {9600, 8, 'N', 1, 0}, "tcgetattr", ENOTTY},
        {nullptr, {12345, 8, 'N', 1, 0}, "cfsetspeed", EINVAL},
        {nullptr, {9600, 9, 'N', 1, 0}, "tcsetattr", EINVAL},
        {nullptr, {9600, 8, 'X', 1, 0}, "tcsetattr", EINVAL},
        {nullptr, {9600, 8, 'N', 3, 0}, "tcsetattr", EINVAL},
    };
    for (const auto &c : cases) {
        Pty pty;
        const int before = open_descriptors();
        const char *failed = nullptr;
        errno = 0;
        EXPECT_EQ(SerialOpen(c.path ? c.path : pty.path().c_str(), &c.s, &failed), -1) << c.step;
        EXPECT_EQ(errno, c.error) << c.step;
        EXPECT_STREQ(failed, c.step);
        EXPECT_EQ(open_descriptors(), before) << c.step;
    }
}

TEST_F(Serial, AReadGivesWhatArrivedNothingYetOrTheLineGone)
{
    Pty pty;
    const struct serial_settings line = {9600, 8, 'N', 1, 20};
    const char *failed = nullptr;
    int fd = SerialOpen(pty.path().c_str(), &line, &failed);
    ASSERT_GE(fd, 0);
    char buf[64];
    EXPECT_EQ(SerialRead(fd, buf, sizeof buf), 0);
    pty.send("@@Cf%\r\n");
    // The terminal hands the bytes over when its worker gets to it.
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(SerialRead(fd, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "@@Cf%\r\n");
    EXPECT_EQ(SerialWrite(fd, "@@Cj)\r\n", 7), 7);
    pty.hang_up();
    errno = EBADF;
    EXPECT_EQ(SerialRead(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(SerialRead(fd, buf, sizeof buf), -1);
    EXPECT_EQ(SerialClose(fd), 0);
}

} // namespace
