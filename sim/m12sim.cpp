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
#include "ptyreceiver.h"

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

void write_serial(const std::string &s)
{
    if (master_fd >= 0 && write(master_fd, s.data(), s.size()) < 0 && errno != EAGAIN)
        warn("write to the terminal");
}

// The system clock's reading at the pulse: this machine's clock is the
// truth here, so the reading is the true second plus the pulse's error.
void write_pulse(unsigned seq, int64_t sec, double error)
{
    if (pps_fd >= 0)
        write_pps_line(pps_fd, seq, sec, error, PULSE_WIDTH_NS);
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
        pps_fd = open_pps_file(o.pps);
    pty_receiver pty = open_pty_receiver("m12sim", "m12 0 serial");
    master_fd = pty.master;
    slave_fd = pty.slave;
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
