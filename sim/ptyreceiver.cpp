/*
 * Sets up the two channels of a simulated receiver: a pseudo-terminal for its serial data and a
 * file or FIFO for its pulses. Failing to open either ends the program, while a failed pulse write
 * only warns. Both are opened so that a missing peer does not hold the program up.
 */
#include "ptyreceiver.h"

#include <err.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "nstime.h"

pty_receiver open_pty_receiver(const char *prog, const char *command)
{
    pty_receiver p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0)
        err(1, "pseudo-terminal");
    const char *path = ptsname(p.master);
    if (!path)
        err(1, "ptsname");
    p.slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.slave < 0)
        err(1, "open(%s)", path);
    // Raw until the host sets it up, so nothing it writes is echoed back.
    struct termios t;
    if (tcgetattr(p.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p.slave, TCSANOW, &t);
    }
    printf("%s\n", path);
    // Output to a pipe or file is buffered, so without the flush a script waiting for the path
    // would not see it yet.
    fflush(stdout);
    fprintf(stderr, "%s: receiver on %s: \"%s %s\"\n", prog, path, command, path);
    return p;
}

int open_pps_file(const std::string &path)
{
    struct stat st;
    int fd;
    // On Linux, opening a FIFO for reading and writing succeeds with no reader present; write-only
    // and non-blocking would fail with ENXIO.
    if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    else
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        err(1, "pps=%s", path.c_str());
    return fd;
}

void write_pps_line(int fd, unsigned seq, int64_t sec, double error, int64_t width_ns)
{
    // A negative error moves the pulse into the second before: sec 100 with error -0.25 gives 99
    // .750000000, and a width of 100000000 ns clears it at 99 .850000000.
    struct timespec a = from_ns(sec * NS_PER_SEC + static_cast<int64_t>(error * 1e9));
    struct timespec c = from_ns(to_ns(a) + width_ns);
    char line[128];
    int n = snprintf(line, sizeof line, "%lld .%09ld %u %lld .%09ld %u\n",
                     static_cast<long long>(a.tv_sec), a.tv_nsec, seq,
                     static_cast<long long>(c.tv_sec), c.tv_nsec, seq);
    if (write(fd, line, static_cast<size_t>(n)) != n)
        warn("write to the PPS simulation file");
}
