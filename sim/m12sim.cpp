// m12sim: an Oncore M12 timing receiver on a pseudo-terminal, in real time.
// It prints the path of the terminal to name in "m12 $instance serial",
// answers the commands horlod sends, streams Ha, Hn and Bb once a second
// once configured, and writes each second's pulse to a PPS simulation file
// (for "m12 $instance pps simulate FILE") just before the Ha that goes with
// it -- one line per Ha, so that the daemon's reads stay in step.
//
//   m12sim [key=value ...]
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "m12model.h"
#include "nstime.h"

namespace {

constexpr long WAKE_AFTER_SECOND_NS = 1000000;   // Ha leaves 1 ms after its pulse
constexpr long PULSE_WIDTH_NS = 100000000;

int master_fd = -1;
int slave_fd = -1;   // kept open, so the master never reads as hung up
int pps_fd = -1;

void usage(FILE *f, const char *prog)
{
    fprintf(f, "Usage: %s [key=value ...]\n"
               "An Oncore M12 receiver on a pseudo-terminal; prints the terminal's path.\n%s",
            prog, M12_OPTIONS_HELP);
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return to_ns(ts);
}

void open_terminal()
{
    master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_fd < 0 || grantpt(master_fd) < 0 || unlockpt(master_fd) < 0)
        err(1, "pseudo-terminal");
    const char *path = ptsname(master_fd);
    if (!path)
        err(1, "ptsname");
    slave_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_fd < 0)
        err(1, "open(%s)", path);
    // Raw until the host sets it up, so nothing it writes is echoed back.
    struct termios t;
    if (tcgetattr(slave_fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_fd, TCSANOW, &t);
    }
    printf("%s\n", path);
    fflush(stdout);
    fprintf(stderr, "m12sim: receiver on %s: \"m12 0 serial %s\"\n", path, path);
}

// A regular file is created afresh; an existing FIFO is written without
// waiting for its reader.
void open_pps(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        pps_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    else
        pps_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pps_fd < 0)
        err(1, "pps=%s", path.c_str());
}

void write_serial(const std::string &s)
{
    if (master_fd >= 0 && write(master_fd, s.data(), s.size()) < 0 && errno != EAGAIN)
        warn("write to the terminal");
}

// The system clock's reading at the pulse: this machine's clock is the
// truth here, so the reading is the true second plus the pulse's error.
void write_pulse(unsigned seq, int64_t sec, double error)
{
    if (pps_fd < 0)
        return;
    struct timespec a = from_ns(sec * NS_PER_SEC + static_cast<int64_t>(error * 1e9));
    struct timespec c = from_ns(to_ns(a) + PULSE_WIDTH_NS);
    char line[128];
    int n = snprintf(line, sizeof line, "%lld .%09ld %u %lld .%09ld %u\n", static_cast<long long>(a.tv_sec),
                     a.tv_nsec, seq, static_cast<long long>(c.tv_sec), c.tv_nsec, seq);
    if (write(pps_fd, line, static_cast<size_t>(n)) != n)
        warn("write to the PPS simulation file");
}

void read_serial(M12Receiver &rx)
{
    char buf[1024];
    ssize_t n;
    while ((n = read(master_fd, buf, sizeof buf)) > 0)
        rx.input(buf, static_cast<size_t>(n));
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "m12sim";
    std::vector<std::string> items;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout, prog);
            return 0;
        }
        items.emplace_back(argv[i]);
    }
    m12_options o;
    std::string error;
    if (!parse_m12_options(items, o, error)) {
        fprintf(stderr, "%s: %s\n", prog, error.c_str());
        usage(stderr, prog);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!o.pps.empty())
        open_pps(o.pps);
    open_terminal();
    if (!o.pps.empty())
        fprintf(stderr, "m12sim: 1 PPS in %s: \"m12 0 pps simulate %s\" before the serial line\n",
                o.pps.c_str(), o.pps.c_str());

    M12Receiver rx(o, write_serial, write_pulse);
    const int64_t start = now_ns();
    int64_t next = (start / NS_PER_SEC + 1) * NS_PER_SEC;
    int uploaded = 0;
    bool announced = false;
    for (;;) {
        int64_t now = now_ns();
        if (o.duration > 0 && now - start >= static_cast<int64_t>(o.duration * 1e9))
            return 0;
        if (now >= next + WAKE_AFTER_SECOND_NS) {
            rx.second(next / NS_PER_SEC);
            next += NS_PER_SEC;
            if (now >= next + WAKE_AFTER_SECOND_NS)  // fell behind: skip to the present
                next = (now / NS_PER_SEC) * NS_PER_SEC;
            if (rx.hung_up()) {
                fprintf(stderr, "m12sim: hanging up\n");
                close(master_fd);
                close(slave_fd);
                return 0;
            }
            if (!announced && rx.configured_at() >= 0) {
                announced = true;
                fprintf(stderr, "m12sim: configured at %lld\n", static_cast<long long>(rx.configured_at()));
            }
            if (rx.almanac_pages_uploaded() != uploaded) {
                uploaded = rx.almanac_pages_uploaded();
                fprintf(stderr, "m12sim: almanac pages uploaded: %d\n", uploaded);
            }
            continue;
        }
        int wait_ms = static_cast<int>((next + WAKE_AFTER_SECOND_NS - now) / 1000000) + 1;
        struct pollfd p = {master_fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN))
            read_serial(rx);
    }
}
