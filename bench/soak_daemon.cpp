// A real horlod -D soaked for a few minutes in namespaces of its own: it
// locks to chronyd (a black-box NTP server in a peer namespace, never
// touching the clock) and serves a steady NTP load from that namespace,
// while telnet sessions open and close (some never reading what they
// asked for), command files are read again and again, record and RRD
// destinations change and plug-ins are loaded.  Resident memory and the
// daemon's open descriptors are read from /proc every ten seconds; the
// reading after the warm-up and the last one must agree.  Run by hand, as
// root, from the build directory:
//   bench/soak_daemon [seconds]          (default 180, at most 1800)
// Exits 0 when descriptors are back where they were and memory grew by
// less than 1 MiB, 1 otherwise.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "harness.h"
#include "netpeer.h"
#include "session.h"
#include "udpcollector.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

constexpr int UTC_LOCK = 6;
constexpr int MAX_SECONDS = 1800;
constexpr int WARM_UP_SECONDS = 20;
constexpr long RSS_MARGIN_KB = 1024;
const std::string SOAK_DIR = "/tmp/soak-daemon";

struct reading {
    long seconds;
    long rss_kb;
    int fds;
};

reading read_process(pid_t pid, long seconds)
{
    reading r{seconds, 0, 0};
    std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos)
        r.rss_kb = atol(status.c_str() + at + 6);
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                r.fds++;
        closedir(d);
    }
    return r;
}

// NTP clients in the peer namespace: several sockets, a request every
// millisecond or so, answers counted.  Stops when told or at `until`.
struct NtpLoad {
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, answered{0};
    std::thread t;

    void run(const harness::PeerNet &net, clk::time_point until)
    {
        std::vector<int> fds;
        for (int i = 0; i < 8; i++)
            fds.push_back(net.udp_socket());
        t = std::thread([this, fds, until] {
            struct sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(123);
            inet_pton(AF_INET, harness::OWN_ADDR, &to.sin_addr);
            unsigned char req[48] = {0x23};
            unsigned char buf[1024];
            uint32_t n = 0;
            while (!stop && clk::now() < until) {
                for (int fd : fds) {
                    uint32_t stamp = htonl(++n | 1);
                    memcpy(req + 44, &stamp, 4);
                    if (sendto(fd, req, sizeof req, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr *>(&to), sizeof to) == 48)
                        sent++;
                    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 48)
                        answered++;
                }
                std::this_thread::sleep_for(2ms);
            }
            for (int fd : fds)
                close(fd);
        });
    }
    void finish()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
};

// One second of console traffic; `i` counts the seconds.
void console_round(int i, harness::Console &c, std::unique_ptr<harness::Session> &lingering,
                   const std::vector<std::string> &plugins, int ports[2])
{
    // A session that asks, reads its answer and leaves.
    {
        harness::Session s;
        if (s.open())
            s.cmd("source");
    }
    // A session that asks a lot and never reads, then hangs up.
    if (i % 3 == 0) {
        harness::Session s;
        if (s.open())
            for (int k = 0; k < 200; k++)
                s.send("help\nshow ntpv4 0 0\n");
    }
    // A session that stays a few seconds and then says close.
    if (i % 4 == 0) {
        if (lingering)
            lingering->cmd("close", 1s);
        lingering = std::make_unique<harness::Session>();
    }
    if (i % 5 == 0) {
        harness::Session s;
        if (s.open())
            s.cmd("file " + SOAK_DIR + "/reread.conf");
    }
    if (i % 7 == 0)
        c.cmd("record 127.0.0.1 " + std::to_string(ports[(i / 7) % 2]));
    if (i % 11 == 0)
        c.cmd("rrrd host 127.0.0.1 port " + std::to_string(ports[(i / 11) % 2]));
    if (i % 13 == 0)
        c.cmd("no record");
    if (i % 17 == 0)
        c.cmd("load " + plugins[static_cast<size_t>(i / 17) % plugins.size()]);
    c.daemon().drain(10ms);
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 180;
    if (seconds < WARM_UP_SECONDS + 10 || seconds > MAX_SECONDS) {
        fprintf(stderr, "usage: %s [seconds: %d to %d]\n", argv[0], WARM_UP_SECONDS + 10, MAX_SECONDS);
        return 2;
    }
    harness::enter_namespaces();
    mkdir(SOAK_DIR.c_str(), 0777);
    chmod(SOAK_DIR.c_str(), 0777); // chronyd drops its privileges
    harness::PeerNet net;
    harness::Chronyd chrony(net, SOAK_DIR, 5);
    if (!chrony.serving()) {
        fprintf(stderr, "chronyd does not serve: %s\n", harness::read_file(SOAK_DIR + "/chronyd.log").c_str());
        return 1;
    }
    harness::UdpCollector collect[2];
    int ports[2] = {collect[0].port(), collect[1].port()};
    harness::write_file(SOAK_DIR + "/reread.conf",
                        "source\nshow load\nshow rrrd x\nmsg enable stdout debug pll\n"
                        "msg debug pll\nshow telnet\n");
    std::string cfg = harness::write_file(
        SOAK_DIR + "/horlod.conf", "telnet\nntpv4 0 server " + std::string(harness::PEER_ADDR) +
                                  " poll 1\nrecord 127.0.0.1 " + std::to_string(ports[0]) +
                                  "\nrrrd host 127.0.0.1 port " + std::to_string(ports[1]) +
                                  " resource 1\n");
    harness::Console c({"-f", cfg});
    pid_t pid = c.daemon().pid();
    auto start = clk::now();
    while (harness::status_clock_state() != UTC_LOCK && clk::now() - start < 60s)
        c.daemon().drain(100ms);
    if (harness::status_clock_state() != UTC_LOCK) {
        fprintf(stderr, "horlod did not lock to chronyd\n");
        return 1;
    }
    printf("locked after %.1f s\n", std::chrono::duration<double>(clk::now() - start).count());

    const std::string b = harness::build_dir();
    const std::vector<std::string> plugins = {b + "/horlo.quorum", b + "/horlo.dcf77",
                                              b + "/tests/plugins/good",
                                              b + "/tests/plugins/wrongmagic"};
    NtpLoad load;
    auto begin = clk::now();
    auto until = begin + std::chrono::seconds(seconds);
    load.run(net, until);
    std::unique_ptr<harness::Session> lingering;
    std::vector<reading> readings;
    printf("%8s %10s %5s %10s %10s %6s\n", "seconds", "rss_kB", "fds", "ntp_sent", "answered", "state");
    for (int i = 0; clk::now() < until; i++) {
        auto round_end = begin + std::chrono::seconds(i + 1);
        console_round(i, c, lingering, plugins, ports);
        for (auto &col : collect)
            for (int k = 0; k < 1000 && !col.quiet(); k++)
                ;
        if (i % 10 == 0) {
            readings.push_back(read_process(pid, i));
            const reading &r = readings.back();
            printf("%8ld %10ld %5d %10ld %10ld %6d\n", r.seconds, r.rss_kb, r.fds, load.sent.load(),
                   load.answered.load(), harness::status_clock_state());
            fflush(stdout);
        }
        while (clk::now() < round_end)
            c.daemon().drain(20ms);
    }
    load.finish();
    lingering.reset();
    c.daemon().drain(3s); // closed sessions end, lookups finish
    reading last = read_process(pid, seconds);
    printf("%8s %10ld %5d %10ld %10ld %6d\n", "end", last.rss_kb, last.fds, load.sent.load(),
           load.answered.load(), harness::status_clock_state());

    const reading *warm = &readings.front();
    for (const auto &r : readings)
        if (r.seconds <= WARM_UP_SECONDS)
            warm = &r;
    bool flat = last.fds <= warm->fds && last.rss_kb - warm->rss_kb < RSS_MARGIN_KB;
    printf("after warm-up (%ld s): rss %ld kB, %d descriptors; end: rss %ld kB, %d descriptors: %s\n",
           warm->seconds, warm->rss_kb, warm->fds, last.rss_kb, last.fds, flat ? "flat" : "GREW");
    if (!c.running()) {
        printf("horlod ended: %s\n", c.daemon().err().c_str());
        return 1;
    }
    return flat && load.answered > 0 ? 0 : 1;
}
