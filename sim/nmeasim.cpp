// nmeasim: an NMEA 0183 GPS receiver in real time, on a pseudo-terminal
// (it prints the terminal's path for "nmea $unit serial") or, with
// tcp=PORT, as a TCP stream on 127.0.0.1:PORT (the way gpsd takes a
// network receiver).  Each second it sends the second's sentences after
// (or, with order=after, before) the pulse, and writes the pulse to a PPS
// simulation file (for "nmea $unit pps simulate FILE") before the sentences
// that go with it, one line per second, so that the daemon's reads stay in
// step.
//
//   nmeasim [tcp=PORT] [key=value ...]
#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nmeamodel.h"
#include "nstime.h"
#include "ptyreceiver.h"

namespace {

constexpr long PULSE_WIDTH_NS = 100000000;
constexpr int MAX_CLIENTS = 8;

int master_fd = -1;
int slave_fd = -1;   // kept open, so the master never reads as hung up
int listen_fd = -1;
std::vector<int> clients;
int pps_fd = -1;

void usage(FILE *f, const char *prog)
{
    fprintf(f, "Usage: %s [tcp=PORT] [key=value ...]\n"
               "An NMEA 0183 GPS receiver on a pseudo-terminal (prints its path) or on TCP port\n"
               "PORT of 127.0.0.1.  Items: %s\n",
            prog, NMEA_OPTIONS_HELP);
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return to_ns(ts);
}

void open_listener(long port)
{
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(listen_fd, 4) < 0)
        err(1, "tcp=%ld", port);
    printf("tcp://127.0.0.1:%ld\n", port);
    fflush(stdout);
}

void send_bytes(const std::string &s)
{
    if (master_fd >= 0 && write(master_fd, s.data(), s.size()) < 0 && errno != EAGAIN)
        warn("write to the terminal");
    for (size_t i = 0; i < clients.size();) {
        // A client that does not keep up is dropped, never waited for.
        if (send(clients[i], s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(s.size())) {
            close(clients[i]);
            clients.erase(clients.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

// This machine's clock is the truth here: the pulse's reading is the true
// second plus the pulse's error.
void write_pulse(unsigned seq, int64_t sec, double error)
{
    if (pps_fd >= 0)
        write_pps_line(pps_fd, seq, sec, error, PULSE_WIDTH_NS);
}

void accept_clients()
{
    int c;
    while ((c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        if (clients.size() >= MAX_CLIENTS)
            close(c);
        else
            clients.push_back(c);
    }
}

// Whatever the host writes is read and dropped: this receiver takes no
// commands.
void drain_terminal()
{
    char buf[512];
    while (read(master_fd, buf, sizeof buf) > 0) {
    }
}

void wait_until(int64_t at)
{
    for (;;) {
        int64_t now = now_ns();
        if (now >= at)
            return;
        struct pollfd p[2];
        int n = 0;
        if (master_fd >= 0)
            p[n++] = {master_fd, POLLIN, 0};
        if (listen_fd >= 0)
            p[n++] = {listen_fd, POLLIN, 0};
        int ms = static_cast<int>((at - now) / 1000000) + 1;
        if (poll(p, static_cast<nfds_t>(n), ms) <= 0)
            continue;
        if (master_fd >= 0)
            drain_terminal();
        if (listen_fd >= 0)
            accept_clients();
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "nmeasim";
    std::vector<std::string> items;
    long port = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout, prog);
            return 0;
        }
        if (strncmp(argv[i], "tcp=", 4) == 0) {
            char *end = nullptr;
            port = strtol(argv[i] + 4, &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) {
                fprintf(stderr, "%s: tcp: a port from 1 to 65535\n", prog);
                return 2;
            }
            continue;
        }
        items.emplace_back(argv[i]);
    }
    nmea_options o;
    std::string error;
    if (!parse_nmea_options(items, o, error)) {
        fprintf(stderr, "%s: %s\n", prog, error.c_str());
        usage(stderr, prog);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!o.pps.empty())
        pps_fd = open_pps_file(o.pps);
    if (port) {
        open_listener(port);
    } else {
        pty_receiver pty = open_pty_receiver("nmeasim", "nmea 0 serial");
        master_fd = pty.master;
        slave_fd = pty.slave;
    }

    NmeaReceiver rx(o);
    const int64_t start = now_ns();
    int64_t sec = start / NS_PER_SEC + 1;
    for (long n = 0;; n++, sec++) {
        if (o.duration > 0 && now_ns() - start >= static_cast<int64_t>(o.duration * 1e9))
            return 0;
        double err_s = rx.pulse_error();
        int64_t pulse = sec * NS_PER_SEC + static_cast<int64_t>(err_s * 1e9);
        int64_t sentences = sec * NS_PER_SEC + static_cast<int64_t>(rx.sentence_offset() * 1e9);
        if (rx.hung_up(n)) {
            fprintf(stderr, "nmeasim: hanging up\n");
            return 0;
        }
        std::string bytes = rx.second(sec, n);
        if (sentences < pulse) { // "after": the sentences run ahead of their pulse
            wait_until(sentences);
            send_bytes(bytes);
            wait_until(pulse);
            write_pulse(static_cast<unsigned>(n + 1), sec, err_s);
        } else {
            wait_until(pulse);
            write_pulse(static_cast<unsigned>(n + 1), sec, err_s);
            wait_until(sentences);
            send_bytes(bytes);
        }
    }
}
