// NTP load generator: client requests from many source addresses, keeping a
// window of requests outstanding, for a fixed time.  It counts the answered
// requests per second, the requests lost (no answer within the timeout) and
// the server's internal delay, the transmit minus the receive timestamp of
// each answer, and the offset the client sees, ((T2 - T1) + (T3 - T4)) / 2,
// from each answer and its own request: T1 the kernel's transmit stamp of that
// request (SO_TIMESTAMPING, read from the error queue right after the send),
// T4 the kernel's receive stamp of the answer.  Every Nth request
// (--stamp-every) asks for a transmit stamp, so that reading them costs the
// generator little, and only those give offsets; without transmit stamps
// every request does, with the clock read just before its batch went out.  On one machine it is the error of the server's
// stamps, nothing of the generator's batching.  One socket sends for every client: each datagram carries its
// client's address as IP_PKTINFO source, so the addresses need only be local
// (any of 127.0.0.0/8 on lo).  Sends and receives are batched so that the
// generator costs less per request than the server it measures.
//
//   ntp_load [--server 127.0.0.1] [--first 127.1.0.1] [--clients 64]
//            [--window 64] [--seconds 5] [--timeout-ms 200] [--stamp-every 8]
//
// Prints one line:
//   clients C window W sent S answered A lost L rate R/s delay median M us p99 P us
//   offset median O us p1 P1 p99 P99 us kernel-t1 K%
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "guard.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int BATCH = 64;
constexpr size_t NTP_LEN = 48;

struct options {
    std::string server = "127.0.0.1";
    std::string first = "127.1.0.1";
    int clients = 64;
    int window = 64;
    double seconds = 5;
    int timeout_ms = 200;
    int stamp_every = 8;
};

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: ntp_load [--server A] [--first A] [--clients N] [--window N] "
                    "[--seconds S] [--timeout-ms N] [--stamp-every N]\n");
    exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--server") o.server = v;
        else if (a == "--first") o.first = v;
        else if (a == "--clients") o.clients = atoi(v);
        else if (a == "--window") o.window = atoi(v);
        else if (a == "--seconds") o.seconds = atof(v);
        else if (a == "--timeout-ms") o.timeout_ms = atoi(v);
        else if (a == "--stamp-every") o.stamp_every = atoi(v);
        else usage();
    }
    if (o.clients < 1 || o.window < 1 || o.seconds <= 0 || o.timeout_ms < 1 || o.stamp_every < 1)
        usage();
    return o;
}

uint64_t get64(const unsigned char *b)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | b[i];
    return v;
}

void put64(unsigned char *b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

uint64_t ntp_now()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t frac = (static_cast<uint64_t>(t.tv_nsec) << 32) / 1000000000ULL;
    return (static_cast<uint64_t>(static_cast<uint32_t>(t.tv_sec) + 2208988800U) << 32) | frac;
}

// A request in flight: its transmit timestamp is its identity.
struct slot {
    uint64_t xmit = 0;
    uint64_t t1 = 0; // the time it was sent, NTP: the kernel's stamp, else ours
    bool kernel_t1 = false;
    clk::time_point sent;
};

// The socket reports software stamps, numbered, without the datagram; which
// datagrams get a transmit stamp each says in its own control message.
constexpr unsigned TX_REPORT = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
constexpr unsigned TX_STAMP = SOF_TIMESTAMPING_TX_SOFTWARE;

uint64_t ntp_of(const struct timespec &k)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(k.tv_sec) + 2208988800U) << 32) |
           ((static_cast<uint64_t>(k.tv_nsec) << 32) / 1000000000ULL);
}

struct generator {
    options o;
    int fd = -1;
    struct sockaddr_in server {};
    uint32_t first = 0;
    std::vector<slot> flight;   // indexed by sequence number modulo its size
    uint64_t seq = 0, sent = 0, answered = 0, lost = 0, stray = 0, kernel_t1 = 0;
    bool tx_stamps = false;
    // The requests with a transmit stamp, by the number the kernel gives
    // their stamps (0, 1, ... since the last renumbering), modulo its size.
    std::vector<uint64_t> stamped;
    uint64_t nstamped = 0;
    int outstanding = 0;
    std::vector<double> delay_us, offset_us;

    // The transmit timestamp of request `n`: the current time with the
    // sequence number in the low bits of the fraction, never zero there.
    uint64_t xmit_of(uint64_t n) const
    {
        return (ntp_now() & ~0xffffffULL) | ((n % flight.size()) << 1 | 1);
    }

    void send_batch()
    {
        int n = std::min(BATCH, o.window - outstanding);
        if (n <= 0)
            return;
        unsigned char pkt[BATCH][NTP_LEN] = {};
        alignas(struct cmsghdr) unsigned char
            ctl[BATCH][CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t))] = {};
        int nstamp = 0, stamp_upto[BATCH + 1] = {}; // stamped requests among the first i
        struct iovec iov[BATCH];
        struct mmsghdr m[BATCH] = {};
        for (int i = 0; i < n; i++) {
            stamp_upto[i] = nstamp;
            uint64_t k = seq + static_cast<uint64_t>(i);
            pkt[i][0] = 0x23;
            uint64_t x = xmit_of(k);
            put64(pkt[i] + 40, x);
            flight[k % flight.size()] = {x, 0, false, clk::now()};
            iov[i] = {pkt[i], NTP_LEN};
            struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(ctl[i]);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
            struct in_pktinfo pi {};
            pi.ipi_spec_dst.s_addr = htonl(first + static_cast<uint32_t>(k % static_cast<uint64_t>(o.clients)));
            memcpy(CMSG_DATA(c), &pi, sizeof(pi));
            size_t controllen = CMSG_SPACE(sizeof(pi));
            if (tx_stamps && k % static_cast<uint64_t>(o.stamp_every) == 0) {
                c = reinterpret_cast<struct cmsghdr *>(ctl[i] + controllen);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SO_TIMESTAMPING;
                c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
                uint32_t f = TX_STAMP;
                memcpy(CMSG_DATA(c), &f, sizeof(f));
                controllen += CMSG_SPACE(sizeof(uint32_t));
                stamped[(nstamped + static_cast<uint64_t>(nstamp++)) % stamped.size()] = k;
            }
            m[i].msg_hdr.msg_name = &server;
            m[i].msg_hdr.msg_namelen = sizeof(server);
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
            m[i].msg_hdr.msg_control = ctl[i];
            m[i].msg_hdr.msg_controllen = controllen;
        }
        stamp_upto[n] = nstamp;
        uint64_t t1 = ntp_now();
        for (int i = 0; i < n; i++)
            flight[(seq + static_cast<uint64_t>(i)) % flight.size()].t1 = t1;
        int r = sendmmsg(fd, m, static_cast<unsigned>(n), 0);
        if (r < 0 && errno != EAGAIN && errno != ENOBUFS)
            perror("sendmmsg");
        r = std::max(r, 0);
        nstamped += static_cast<uint64_t>(stamp_upto[r]);
        seq += static_cast<uint64_t>(r);
        sent += static_cast<uint64_t>(r);
        outstanding += r;
        // On loopback the transmit stamps are queued before the send returns.
        read_tx_stamps();
        if (r < n && tx_stamps)
            renumber();
    }

    // A datagram that failed may have taken a number: numbering starts again
    // from 0 with the next one (the option, switched off and on, resets it).
    void renumber()
    {
        read_tx_stamps();
        unsigned off = 0, on = TX_REPORT;
        tx_stamps = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &off, sizeof(off)) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &on, sizeof(on)) == 0;
        nstamped = 0;
    }

    // The kernel's transmit stamps from the error queue: each replaces the
    // stamp read before the send of its datagram, numbered by the kernel.
    void read_tx_stamps()
    {
        if (!tx_stamps)
            return;
        alignas(struct cmsghdr) unsigned char ctl[BATCH][256];
        struct mmsghdr m[BATCH] = {};
        for (int round = 0; round < 4; round++) {
            for (int i = 0; i < BATCH; i++) {
                m[i].msg_hdr = {};
                m[i].msg_hdr.msg_control = ctl[i];
                m[i].msg_hdr.msg_controllen = sizeof(ctl[i]);
            }
            int r = recvmmsg(fd, m, BATCH, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
            for (int i = 0; i < r; i++)
                take_tx_stamp(&m[i].msg_hdr);
            if (r < BATCH)
                return;
        }
    }

    void take_tx_stamp(struct msghdr *h)
    {
        struct timespec k {};
        const struct sock_extended_err *e = nullptr;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
                memcpy(&k, CMSG_DATA(c), sizeof(k)); // the first of three: software
            else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR)
                e = reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(c));
        }
        if (!e || e->ee_origin != SO_EE_ORIGIN_TIMESTAMPING || (k.tv_sec == 0 && k.tv_nsec == 0))
            return;
        if (e->ee_data >= nstamped)
            return;
        uint64_t n = stamped[e->ee_data % stamped.size()];
        slot &s = flight[n % flight.size()];
        if (s.xmit && !s.kernel_t1) {
            s.t1 = ntp_of(k);
            s.kernel_t1 = true;
        }
    }

    void receive_batch()
    {
        read_tx_stamps();
        unsigned char buf[BATCH][256];
        alignas(struct cmsghdr) unsigned char ctl[BATCH][256];
        struct iovec iov[BATCH];
        struct mmsghdr m[BATCH] = {};
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {buf[i], sizeof(buf[i])};
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
            m[i].msg_hdr.msg_control = ctl[i];
            m[i].msg_hdr.msg_controllen = sizeof(ctl[i]);
        }
        int r = recvmmsg(fd, m, BATCH, MSG_DONTWAIT, nullptr);
        uint64_t read_at = ntp_now();
        for (int i = 0; i < r; i++) {
            if (m[i].msg_len < NTP_LEN) {
                stray++;
                continue;
            }
            uint64_t org = get64(buf[i] + 24);
            slot &s = flight[((org & 0xffffff) >> 1) % flight.size()];
            if (s.xmit != org || org == 0) {
                stray++; // late answer to a request already counted lost
                continue;
            }
            s.xmit = 0;
            outstanding--;
            answered++;
            kernel_t1 += s.kernel_t1;
            uint64_t t2 = get64(buf[i] + 32), t3 = get64(buf[i] + 40);
            delay_us.push_back(static_cast<double>(static_cast<int64_t>(t3 - t2)) * 1e6 / 4294967296.0);
            uint64_t t4 = read_at;
            struct msghdr *h = &m[i].msg_hdr;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec k;
                    memcpy(&k, CMSG_DATA(c), sizeof(k));
                    t4 = ntp_of(k);
                }
            if (tx_stamps && !s.kernel_t1)
                continue;
            double theta = (static_cast<double>(static_cast<int64_t>(t2 - s.t1)) +
                            static_cast<double>(static_cast<int64_t>(t3 - t4))) / 2;
            offset_us.push_back(theta * 1e6 / 4294967296.0);
        }
    }

    void expire(clk::time_point now)
    {
        auto limit = std::chrono::milliseconds(o.timeout_ms);
        for (slot &s : flight)
            if (s.xmit && now - s.sent > limit) {
                s.xmit = 0;
                s.kernel_t1 = false;
                outstanding--;
                lost++;
            }
    }
};

double percentile(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

} // namespace

int main(int argc, char **argv)
{
    // Like every test binary: no clock-setting system call of this process
    // reaches the kernel.
    guard_real_clock_or_exit(argv[0]);
    generator g;
    g.o = parse(argc, argv);
    struct in_addr a;
    if (inet_pton(AF_INET, g.o.first.c_str(), &a) != 1 ||
        inet_pton(AF_INET, g.o.server.c_str(), &g.server.sin_addr) != 1)
        usage();
    g.first = ntohl(a.s_addr);
    g.server.sin_family = AF_INET;
    g.server.sin_port = htons(123);
    // Room for every request in flight and more: a slot is reused only long
    // after its request was answered or given up.
    g.flight.resize(static_cast<size_t>(g.o.window) * 64 > 0xffffff / 2 ? 0xffffff / 2
                                                                        : static_cast<size_t>(g.o.window) * 64);
    g.stamped.resize(g.flight.size());
    g.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(g.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(g.fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    int on = 1;
    setsockopt(g.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    unsigned tx = TX_REPORT;
    g.tx_stamps = setsockopt(g.fd, SOL_SOCKET, SO_TIMESTAMPING, &tx, sizeof(tx)) == 0;
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    if (g.fd < 0 || bind(g.fd, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)) < 0) {
        perror("socket");
        return 1;
    }

    auto start = clk::now();
    auto end = start + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(g.o.seconds));
    auto next_expiry = start;
    g.delay_us.reserve(1 << 20);
    g.offset_us.reserve(1 << 20);
    while (clk::now() < end) {
        g.send_batch();
        struct pollfd p = {g.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            g.receive_batch();
        auto now = clk::now();
        if (now >= next_expiry) {
            g.expire(now);
            next_expiry = now + std::chrono::milliseconds(20);
        }
    }
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    // What is still in flight at the end is neither answered nor lost.
    double median = percentile(g.delay_us, 0.5), p99 = percentile(g.delay_us, 0.99);
    double off = percentile(g.offset_us, 0.5), off1 = percentile(g.offset_us, 0.01),
           off99 = percentile(g.offset_us, 0.99);
    printf("clients %d window %d sent %llu answered %llu lost %llu rate %.0f/s delay median %.2f us p99 %.2f us"
           " offset median %.2f us p1 %.2f p99 %.2f us kernel-t1 %.0f%%\n",
           g.o.clients, g.o.window, static_cast<unsigned long long>(g.sent),
           static_cast<unsigned long long>(g.answered), static_cast<unsigned long long>(g.lost),
           static_cast<double>(g.answered) / secs, median, p99, off, off1, off99,
           g.answered ? 100.0 * static_cast<double>(g.kernel_t1) / static_cast<double>(g.answered) : 0);
    return 0;
}
