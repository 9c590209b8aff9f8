// The simulated UDP network through the socket calls the daemon makes: a
// datagram to a model host and the answer that wakes the loop at its
// arrival, stamped with the simulated system clock; and the network's edges
// -- nobody at the address or the port, a receive cut short, a batch larger
// than one read, a full queue, ports taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "evsim.h"
#include "horlo.h"
#include "nstime.h"
#include "simclock.h"
#include "simnet.h"

namespace {

// The event loop's clock starts at this reading, 1000 s, while the simulated true time starts at
// UTC_START. Instants in the tests are therefore differences from START_NS, never raw loop
// readings.
constexpr int64_t START_NS = 1000 * NS_PER_SEC;
constexpr time_t UTC_START = 1797552000; // 2026-12-18T00:00:00Z
constexpr double CLOCK_OFFSET = 2.5;     // the system clock, ahead of true time

// A port of 0 serves hosts that listen on every port: the echo host attached with 0 below hears a
// datagram sent to port 4000. EXPECT is used because ASSERT needs a function returning void, so a
// text that fails to parse is reported and the test goes on.
simnet_addr addr(const char *text, uint16_t port)
{
    simnet_addr a;
    EXPECT_TRUE(simnet_parse_addr(text, a)) << text;
    a.port = port;
    return a;
}

struct sockaddr_in sin_of(const char *text, uint16_t port)
{
    struct sockaddr_in s {};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, text, &s.sin_addr);
    return s;
}

const struct sockaddr *sa(const struct sockaddr_in &s) { return reinterpret_cast<const struct sockaddr *>(&s); }

// One datagram received, with what came with it.
struct received {
    ssize_t n = -1;
    int error = 0;
    int flags = 0;
    std::string bytes;
    struct sockaddr_in from {};
    bool stamped = false;
    struct timespec stamp {};
    bool has_pktinfo = false;
    struct in_addr dst {};
};

// Takes one datagram and never waits for one, so an empty queue shows as n = -1 with error EAGAIN.
// control_room is the control length told to the socket; it must not exceed the 256 bytes of
// `control`. A smaller value lets a test provoke control truncation.
received receive(int fd, size_t room = 1024, int flags = 0, size_t control_room = 256)
{
    received r;
    std::vector<char> buf(room);
    alignas(struct cmsghdr) unsigned char control[256];
    struct iovec iov = {buf.data(), buf.size()};
    struct msghdr m {};
    m.msg_name = &r.from;
    m.msg_namelen = sizeof(r.from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = control_room;
    r.n = simnet_recvmsg(fd, &m, flags);
    // errno is saved at once, before a later call can overwrite it.
    r.error = r.n < 0 ? errno : 0;
    if (r.n < 0)
        return r;
    r.flags = m.msg_flags;
    // With MSG_TRUNC the result is the datagram's real length and may exceed the buffer: for 100
    // bytes received into 48, n stays 100 and only 48 bytes are copied here.
    r.bytes.assign(buf.data(), std::min(size_t(r.n), room));
    // The stamp and the destination address are optional, so their flags are set only when the
    // message is found. The payloads are copied out with memcpy because CMSG_DATA need not be
    // aligned for the type it carries.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            memcpy(&r.stamp, CMSG_DATA(c), sizeof(r.stamp));
            r.stamped = true;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            r.dst = pi.ipi_addr;
            r.has_pktinfo = true;
        }
    }
    return r;
}

class SimNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Simulated time is switched on before the clock takes evSimElapsed as its time base and
        // before the loop is created, so both start out on the simulated time.
        evSimEnable(from_ns(START_NS));
        struct simclock_config cfg = {};
        cfg.start = {UTC_START, 0};
        cfg.offset = CLOCK_OFFSET;
        simclock_init(&cfg);
        simclock_set_timebase(evSimElapsed);
        ASSERT_EQ(evCreate(&ctx), 0);
        // A timer that does nothing, due at 1000000 s. That is far past the last instant the tests
        // run to, 3 s after START_NS, so it stays pending through each of them.
        ASSERT_EQ(evSetTimer(ctx, [](evContext, void *, struct timespec, struct timespec) {}, nullptr,
                             evConsTime(1000000, 0), evConsTime(0, 0), nullptr),
                  0);
    }
    void TearDown() override
    {
        // The tests leave sockets open and hosts attached, yet each binds port 123 anew and
        // compares simnet_lost() with absolute counts, so nothing may carry over. The clock lets
        // go of evSimElapsed before the simulation behind it is switched off.
        evDestroy(ctx);
        simnet_reset();
        simclock_set_timebase(nullptr);
        evSimDisable();
    }
    // A socket bound to `port` of any address, asking for stamps and
    // destination addresses.
    int bound_socket(uint16_t port)
    {
        int fd = simnet_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        int on = 1;
        // These two options ask for the SCM_TIMESTAMPNS and IP_PKTINFO messages that receive()
        // looks for.
        EXPECT_EQ(simnet_setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)), 0);
        EXPECT_EQ(simnet_setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
        struct sockaddr_in any = sin_of("0.0.0.0", port);
        EXPECT_EQ(simnet_bind(fd, sa(any), sizeof(any)), 0);
        return fd;
    }
    ssize_t send_to(int fd, const std::string &bytes, const char *to, uint16_t port)
    {
        struct sockaddr_in dst = sin_of(to, port);
        // iovec has no const form, hence the cast; sending only reads the bytes.
        struct iovec iov = {const_cast<char *>(bytes.data()), bytes.size()};
        struct msghdr m {};
        m.msg_name = &dst;
        m.msg_namelen = sizeof(dst);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return simnet_sendmsg(fd, &m, 0);
    }
    // `ns` counts from START_NS, not from the previous call, so successive calls need growing
    // values. A failed ASSERT leaves only this helper, and the calling test continues.
    void run_until_ns(int64_t ns) { ASSERT_EQ(evSimRunUntil(ctx, from_ns(START_NS + ns)), 0); }

    evContext ctx{};
};

// An echo host that answers after `delay`: the loop wakes at the arrival,
// the receive stamp is the system clock then, and the answer names the
// address the request was sent to.
TEST_F(SimNet, AnAnswerWakesTheLoopAtItsArrivalStampedWithTheSystemClock)
{
    constexpr int64_t DELAY_NS = 12345678;
    std::vector<std::pair<int64_t, simnet_datagram>> heard;
    ASSERT_TRUE(simnet_attach(addr("192.0.2.50", 0), [&](const simnet_datagram &d) {
        heard.push_back({to_ns(evNowTime()) - START_NS, d});
        // The answer goes out with the request's two addresses swapped, so it comes from the very
        // address and port the request was sent to.
        simnet_send(d.to, d.from, "re:" + d.bytes, DELAY_NS);
    }));
    int fd = bound_socket(123);
    struct woke {
        int64_t at = -1;
        received r;
    } w;
    evFileID id;
    // The callback is a plain function pointer and the lambda can capture nothing, so its results
    // travel through `uap` into `w`, which must outlive the run below.
    ASSERT_EQ(evSelectFD(ctx, fd, EV_READ, [](evContext, void *uap, int fd, int) {
        auto *w = static_cast<woke *>(uap);
        w->at = to_ns(evNowTime()) - START_NS;
        w->r = receive(fd);
    }, &w, &id), 0);

    // Moving to 1 s first makes the sending instant differ from the start, so a time wrongly
    // counted from the start would show.
    run_until_ns(NS_PER_SEC);
    ASSERT_EQ(send_to(fd, "ping", "192.0.2.50", 4000), 4);
    run_until_ns(3 * NS_PER_SEC);

    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, NS_PER_SEC) << "a model host hears at the sending instant";
    EXPECT_EQ(heard[0].second.bytes, "ping");
    EXPECT_EQ(simnet_addr_text(heard[0].second.from), SIMNET_HOST4);
    EXPECT_EQ(heard[0].second.from.port, 123);
    EXPECT_EQ(heard[0].second.to.port, 4000);

    EXPECT_EQ(w.at, NS_PER_SEC + DELAY_NS);
    ASSERT_EQ(w.r.n, 7);
    EXPECT_EQ(w.r.bytes, "re:ping");
    EXPECT_EQ(ntohs(w.r.from.sin_port), 4000);
    char from[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &w.r.from.sin_addr, from, sizeof(from)), "192.0.2.50");
    ASSERT_TRUE(w.r.stamped);
    // True time at the arrival plus the clock's lead: 1797552000 + 1 + 0.012345678 + 2.5 =
    // 1797552003.512345678 s.
    const int64_t want = int64_t(UTC_START) * NS_PER_SEC + NS_PER_SEC + DELAY_NS +
                         int64_t(CLOCK_OFFSET * NS_PER_SEC);
    EXPECT_EQ(to_ns(w.r.stamp), want);
    ASSERT_TRUE(w.r.has_pktinfo);
    char dst[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &w.r.dst, dst, sizeof(dst)), SIMNET_HOST4);
    EXPECT_EQ(simnet_lost(), 0u);
}

// What has no receiver is lost, counted, and wakes nobody.
TEST_F(SimNet, DatagramsWithoutAReceiverAreLost)
{
    ASSERT_TRUE(simnet_attach(addr("192.0.2.50", 0), [](const simnet_datagram &d) {
        simnet_send(d.to, addr(SIMNET_HOST4, 999), "to a port nobody bound", 1000);
    }));
    int fd = bound_socket(123);
    struct case_ {
        const char *to;
        unsigned long lost;   // in all, after this one
    } cases[] = {
        {"198.51.100.7", 1},  // no host holds the address
        {"192.0.2.50", 2},    // its answer finds no socket on port 999
    };
    int64_t until = 0;
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.to);
        ASSERT_EQ(send_to(fd, "x", c.to, 123), 1) << "a send never knows";
        // Each case gets a second of its own, ample for the answer's 1000 ns delay, so its loss is
        // counted before the check.
        run_until_ns(until += NS_PER_SEC);
        EXPECT_EQ(simnet_lost(), c.lost);
    }
    EXPECT_EQ(receive(fd).error, EAGAIN);
}

TEST_F(SimNet, AReceiveCutShortSaysSo)
{
    int fd = bound_socket(123);
    int peer = bound_socket(5000);
    const std::string big(100, 'b');
    // One datagram for each receive below. The 52 bytes cut from the first are dropped with it,
    // not handed to the next call, and the last receive finds the queue empty.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send_to(peer, big, "127.0.0.1", 123), 100);
    run_until_ns(1);

    received cut = receive(fd, 48);
    EXPECT_EQ(cut.n, 48);
    EXPECT_TRUE(cut.flags & MSG_TRUNC);
    EXPECT_EQ(cut.bytes, big.substr(0, 48));

    received whole = receive(fd, 48, MSG_TRUNC);
    EXPECT_EQ(whole.n, 100) << "MSG_TRUNC asks for the real length";

    // Room for a control header but none of its data: the payload arrives whole and only the stamp
    // is given up.
    received no_room = receive(fd, 1024, 0, sizeof(struct cmsghdr));
    EXPECT_EQ(no_room.n, 100);
    EXPECT_TRUE(no_room.flags & MSG_CTRUNC);
    EXPECT_FALSE(no_room.stamped);
    EXPECT_EQ(receive(fd).error, EAGAIN);
}

// More datagrams than a batch: one read takes a batch, the next the rest;
// beyond the receive buffer they are lost.
TEST_F(SimNet, ABatchAtATimeAndNoMoreThanTheBufferHolds)
{
    constexpr unsigned BATCH = 32, SENT = 40;
    int fd = bound_socket(123);
    int peer = bound_socket(5000);
    for (unsigned i = 0; i < SENT; i++)
        ASSERT_EQ(send_to(peer, std::string(48, char('a' + i % 26)), "127.0.0.1", 123), 48);
    run_until_ns(1);
    simnet_post_ready(ctx);

    std::vector<std::vector<char>> bufs(BATCH, std::vector<char>(64));
    std::vector<struct iovec> iov(BATCH);
    std::vector<struct mmsghdr> v(BATCH);
    // A receive writes lengths and flags into the headers, so they are rebuilt before each call.
    // The iovecs point into `bufs`, which must not be resized meanwhile.
    auto arm = [&] {
        for (unsigned i = 0; i < BATCH; i++) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            v[i] = {};
            v[i].msg_hdr.msg_iov = &iov[i];
            v[i].msg_hdr.msg_iovlen = 1;
        }
    };
    arm();
    ASSERT_EQ(simnet_recvmmsg(fd, v.data(), BATCH, 0, nullptr), int(BATCH));
    EXPECT_EQ(v[BATCH - 1].msg_len, 48u);
    EXPECT_EQ(bufs[1][0], 'b') << "in the order sent";
    arm();
    ASSERT_EQ(simnet_recvmmsg(fd, v.data(), BATCH, 0, nullptr), int(SENT - BATCH));
    arm();
    EXPECT_EQ(simnet_recvmmsg(fd, v.data(), BATCH, 0, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The default buffer holds a few hundred small datagrams.
    for (unsigned i = 0; i < 1000; i++)
        send_to(peer, std::string(48, 'x'), "127.0.0.1", 123);
    run_until_ns(2);
    simnet_post_ready(ctx);
    const unsigned long lost = simnet_lost();
    // The first 40 datagrams all fitted, so the losses come from these 1000. The bounds mean that
    // between 101 and 499 were held.
    EXPECT_GT(lost, 500u);
    EXPECT_LT(lost, 900u);
    unsigned got = 0;
    // `got` counts batches, not datagrams.
    for (arm(); simnet_recvmmsg(fd, v.data(), BATCH, 0, nullptr) > 0; arm())
        got++;
    EXPECT_GT(got, 0u);
}

TEST_F(SimNet, PortsAndAddressesAsTheKernelGivesThem)
{
    int a = bound_socket(123);
    int b = simnet_socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in same = sin_of("0.0.0.0", 123), foreign = sin_of("198.51.100.7", 0),
                       own = sin_of(SIMNET_HOST4, 0);
    // A failed bind leaves the socket unbound, so `b` can be tried again until the bind to its own
    // address succeeds.
    EXPECT_EQ(simnet_bind(b, sa(same), sizeof(same)), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(simnet_bind(b, sa(foreign), sizeof(foreign)), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    struct sockaddr_in6 six {};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(simnet_bind(b, reinterpret_cast<struct sockaddr *>(&six), sizeof(six)), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    ASSERT_EQ(simnet_bind(b, sa(own), sizeof(own)), 0);
    struct sockaddr_in name {};
    socklen_t len = sizeof(name);
    ASSERT_EQ(simnet_getsockname(b, reinterpret_cast<struct sockaddr *>(&name), &len), 0);
    EXPECT_EQ(len, sizeof(name));
    EXPECT_GE(ntohs(name.sin_port), 32768) << "an ephemeral port";
    EXPECT_EQ(simnet_bind(b, sa(own), sizeof(own)), -1) << "bound once";
    EXPECT_EQ(errno, EINVAL);

    // Sends that cannot go.
    EXPECT_EQ(send_to(a, "x", "192.0.2.50", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // 70000 bytes exceed the 65507 that a UDP datagram over IPv4 can carry.
    EXPECT_EQ(send_to(a, std::string(70000, 'x'), "192.0.2.50", 123), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    struct msghdr none {};
    EXPECT_EQ(simnet_sendmsg(a, &none, 0), -1);
    EXPECT_EQ(errno, EDESTADDRREQ);
    // What the network does not carry.
    EXPECT_EQ(simnet_socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    int opt = 0;
    EXPECT_EQ(simnet_setsockopt(a, SOL_SOCKET, SO_KEEPALIVE, &opt, sizeof(opt)), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);

    // A closed socket's port is free again; its number is no longer ours.
    EXPECT_EQ(simnet_close(a), 0);
    EXPECT_FALSE(simnet_owns(a));
    int c = simnet_socket(AF_INET, SOCK_DGRAM, 0);
    // The same bind failed with EADDRINUSE while `a` was open.
    EXPECT_EQ(simnet_bind(c, sa(same), sizeof(same)), 0);
}

// Datagrams that arrive at one instant are delivered in the order sent.
TEST_F(SimNet, OneInstantKeepsTheOrderOfSending)
{
    std::string order;
    ASSERT_TRUE(simnet_attach(addr("192.0.2.50", 0), [&](const simnet_datagram &d) { order += d.bytes; }));
    simnet_addr from = addr("192.0.2.51", 123), to = addr("192.0.2.50", 123);
    // Sent as c, a, d, b with two arrival times: a and b are due at 1000 ns, c and d at 2000 ns.
    // Ordering by time alone could also give "badc"; only keeping the sending order within an
    // instant always gives "abcd".
    simnet_send(from, to, "c", 2000);
    simnet_send(from, to, "a", 1000);
    simnet_send(from, to, "d", 2000);
    simnet_send(from, to, "b", 1000);
    run_until_ns(3000);
    EXPECT_EQ(order, "abcd");
}

} // namespace
