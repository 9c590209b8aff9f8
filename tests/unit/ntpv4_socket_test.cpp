// NTPv4 packet socket: port 123 on every address of the test's own network
// namespace, kernel receive timestamps, the destination-address cookie that
// makes a reply leave from the address asked, draining, truncation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "fake_platform.h"
#include "harness.h"
#include "../../main/internal.h"
#include "../../ntpv4/ntpv4.h"
#include "ntpv4_fixture.h"

namespace {

using namespace ntpv4;

using ntpv4_test::inet;
using ntpv4_test::udp;

// An NTP client request of `len` bytes; the transmit fraction is non-zero.
std::vector<unsigned char> request(size_t len = 48)
{
    std::vector<unsigned char> b(len, 0);
    // 0x23 is leap indicator 0, version 4, mode 3 (client). Byte 47 ends the transmit timestamp in
    // bytes 40 to 47; it is written unchecked, so `len` must be at least 48.
    b[0] = 0x23;
    b[47] = 1;
    return b;
}

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void send_to(int fd, const std::vector<unsigned char> &b, const char *ip)
{
    struct sockaddr_in to = inet(ip, NTP_PORT);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(b.size()));
}

// Opens a fresh NTP socket and event context for each test. The partner table, `lsocket` and
// `pll_locked` are globals, so TearDown has to put them back or one test's partners would be
// counted in the next.
class Ntpv4Socket : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ntpv4_test::suite_setup();
    }
    void SetUp() override
    {
        // Kernel stamps come from the machine's clock, so the daemon's clock must read the same
        // one for the two to be comparable.
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        ASSERT_EQ(evCreate(&ctx_), 0);
        fini_shmem(ctx_);
        partner_reset();
        lsocket = LogNewHandle(Ldebug, "socket");
        // Value-initialisation leaves 0 here, which is a valid descriptor; -1 marks the socket as
        // not open.
        inst_.socket = -1;
        ASSERT_EQ(OpenSocket(ctx_, &inst_, nullptr), 0);
        client_ = udp("127.0.0.2");
    }
    void TearDown() override
    {
        // The watch goes before the descriptor it refers to is closed, and the context goes last
        // because the calls before it still use it.
        evDeselectFD(ctx_, inst_.socket_fid);
        close(inst_.socket);
        free(inst_.batch);
        close(client_);
        partner_reset();
        fini_shmem(ctx_);
        LogDeleteHandle(lsocket);
        lsocket = nullptr;
        pll_locked = 0;
        evDestroy(ctx_);
    }
    // Waits until the socket has something, then lets it drain once.
    void input()
    {
        // Calls the read handler directly instead of running the event loop, so everything the
        // drain does has happened when this returns. The poll bounds the wait to two seconds, so a
        // lost datagram fails the test and does not hang it.
        struct pollfd p = {inst_.socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        socket_input(ctx_, &inst_, inst_.socket, EV_READ);
    }
    struct partner *partner_of(const char *ip)
    {
        // LookupPartner adds a partner when it finds none, so a grown `npartner` means the address
        // was unknown. A miss therefore leaves a new entry behind: check `npartner` before calling
        // this, not after.
        int before = npartner;
        struct partner *p = LookupPartner(ctx_, 0, ntohl(inet(ip, 0).sin_addr.s_addr));
        return npartner == before ? p : nullptr;
    }

    evContext ctx_ {};
    struct instance inst_ {};
    int client_ = -1;
};

TEST_F(Ntpv4Socket, DatagramsCarryKernelStampsAndTheirDestination)
{
    struct timespec before = evUTCTime();
    send_to(client_, request(), "127.0.0.1");
    input();
    struct partner *p = partner_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    // The daemon's own stamps are TS_TIMESPEC as well, so the format alone can't show that the
    // kernel made this one; the flag still being 0 does.
    EXPECT_EQ(inst_.userland_ts, 0);
    struct ts &t = p->packet.ts[4];
    ASSERT_EQ(t.fmt, static_cast<uint32_t>(TS_TIMESPEC));
    EXPECT_GE(t.ts.ts.sec, before.tv_sec);
    EXPECT_LE(t.ts.ts.sec, before.tv_sec + 5);
    // The cookie is the whole control message, header included, but without trailing padding:
    // hence CMSG_LEN and not CMSG_SPACE.
    ASSERT_EQ(p->cookielen, CMSG_LEN(sizeof(struct in_pktinfo)));
    const auto *c = reinterpret_cast<const struct cmsghdr *>(plink(p)->cookie);
    EXPECT_EQ(c->cmsg_level, IPPROTO_IP);
    EXPECT_EQ(c->cmsg_type, IP_PKTINFO);
}

TEST_F(Ntpv4Socket, MicrosecondStampsWhenOnlyThoseAreOn)
{
    int off = 0, on = 1;
    // The order matters: on Linux, switching either stamp option off clears both, so SO_TIMESTAMP
    // has to be switched on afterwards.
    setsockopt(inst_.socket, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof(off));
    setsockopt(inst_.socket, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    send_to(client_, request(), "127.0.0.1");
    input();
    struct partner *p = partner_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->packet.ts[4].fmt, static_cast<uint32_t>(TS_TIMEVAL));
}

TEST_F(Ntpv4Socket, AMissingKernelStampDropsTheDatagramAndSwitchesToOwnStamps)
{
    int off = 0;
    setsockopt(inst_.socket, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof(off));
    send_to(client_, request(), "127.0.0.1");
    input();
    // Must come before any partner_of call, which would itself add an entry on a miss.
    EXPECT_EQ(npartner, 0) << "not processed";
    EXPECT_EQ(inst_.userland_ts, 1);
    struct timespec before = evUTCTime();
    send_to(client_, request(), "127.0.0.1");
    input();
    struct partner *p = partner_of("127.0.0.2");
    ASSERT_NE(p, nullptr);
    struct ts &t = p->packet.ts[4];
    ASSERT_EQ(t.fmt, static_cast<uint32_t>(TS_TIMESPEC));
    EXPECT_GE(t.ts.ts.sec, before.tv_sec);
}

TEST_F(Ntpv4Socket, AMissingKernelStampInABurstDropsOnlyThatDatagram)
{
    // Read together with the first, the later datagrams of the burst still
    // count: they get the daemon's own stamps.
    int off = 0;
    setsockopt(inst_.socket, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof(off));
    // One address per datagram gives each its own partner, which shows afterwards which of them
    // was dropped.
    const char *senders[] = {"127.0.2.1", "127.0.2.2", "127.0.2.3"};
    std::vector<int> fds;
    for (const char *ip : senders) {
        fds.push_back(udp(ip));
        send_to(fds.back(), request(), "127.0.0.1");
    }
    input();
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(inst_.userland_ts, 1);
    EXPECT_EQ(partner_of(senders[0]), nullptr) << "the first, unstamped, is dropped";
    for (const char *ip : {senders[1], senders[2]}) {
        struct partner *p = partner_of(ip);
        ASSERT_NE(p, nullptr) << ip;
        EXPECT_EQ(p->packet.ts[4].fmt, static_cast<uint32_t>(TS_TIMESPEC)) << ip;
    }
}

TEST_F(Ntpv4Socket, OneCallDrainsABurstInArrivalOrderAndCutsLongDatagrams)
{
    // Deliberately not in numeric order, so that a list sorted by address could not pass for
    // arrival order.
    const char *senders[] = {"127.0.1.5", "127.0.1.3", "127.0.1.4", "127.0.1.1"};
    std::vector<int> fds;
    for (const char *ip : senders) {
        fds.push_back(udp(ip));
        send_to(fds.back(), request(ip == senders[2] ? 2000 : 48), "127.0.0.1");
    }
    lsocket->flags |= LOG_F_ENABLE | LOG_F_STDOUT;
    testing::internal::CaptureStdout();
    input();
    std::string trace = testing::internal::GetCapturedStdout();
    for (int fd : fds)
        close(fd);
    // Also keeps the index into `senders` below within its four entries.
    ASSERT_EQ(npartner, 4);
    size_t i = 0;
    struct partner_link *l;
    TAILQ_FOREACH(l, &lrulist, lru) {
        struct in_addr a = {htonl(l->slot->ip)};
        EXPECT_STREQ(inet_ntoa(a), senders[i++]);
    }
    EXPECT_NE(trace.find(", 1024, 7f000104, "), std::string::npos) << trace;
    EXPECT_NE(trace.find(", 48, 7f000105, "), std::string::npos) << trace;
    struct pollfd p = {inst_.socket, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "drained";
}

TEST_F(Ntpv4Socket, ReplyLeavesFromTheAddressAsked)
{
    pll_locked = 1;
    // Two addresses on the same socket, so a fixed source address could satisfy only one of the
    // rounds.
    for (const char *asked : {"127.0.0.1", "127.0.0.9"}) {
        send_to(client_, request(), asked);
        input();
        struct pollfd p = {client_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << asked;
        unsigned char b[100];
        struct sockaddr_in from {};
        socklen_t len = sizeof(from);
        ASSERT_EQ(recvfrom(client_, b, sizeof(b), 0, reinterpret_cast<struct sockaddr *>(&from), &len), 48);
        EXPECT_STREQ(inet_ntoa(from.sin_addr), asked);
        EXPECT_EQ(ntohs(from.sin_port), NTP_PORT);
        // The low three bits are the mode; 4 is a server's answer.
        EXPECT_EQ(b[0] & 7, 4);
    }
}

TEST_F(Ntpv4Socket, EveryRequestOfALongBurstIsAnsweredToItsOwnPort)
{
    // Two ports of one host: one partner, whose address the requests keep
    // changing while their answers wait to be sent together.
    pll_locked = 1;
    int other = udp("127.0.0.2");
    // One and a half batches: with 32 to a batch that is 48 requests, so a single call has to
    // handle a full batch and a partly filled one.
    constexpr int REQUESTS = 3 * SOCKET_BATCH / 2;
    for (int i = 0; i < REQUESTS; i++) {
        std::vector<unsigned char> r = request();
        // Numbers the request within its transmit timestamp. Byte 47 stays 1, so the timestamp of
        // request 0 is not zero either.
        r[46] = static_cast<unsigned char>(i);
        send_to(i % 2 ? other : client_, r, "127.0.0.1");
    }
    input();
    EXPECT_EQ(npartner, 1);
    for (int fd : {client_, other}) {
        // Even requests went out from `client_`, odd ones from `other`. An answer returns the
        // transmit timestamp as its originate in bytes 24 to 31, so request bytes 46 and 47 come
        // back as 30 and 31.
        for (int i = fd == client_ ? 0 : 1; i < REQUESTS; i += 2) {
            struct pollfd p = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1) << "answer " << i;
            unsigned char b[100];
            ASSERT_EQ(recv(fd, b, sizeof(b), 0), 48);
            EXPECT_EQ(b[24 + 6], i) << "the originate of its own request";
            EXPECT_EQ(b[24 + 7], 1);
        }
    }
    close(other);
}

TEST_F(Ntpv4Socket, AnswersOfABatchAreStampedForTheTimesTheyLeave)
{
    // A clock that moves `step` at each reading: the one between the stamp
    // of a batch and the end of its send is the time the whole batch took.
    // Three full batches: the first is stamped at one time and teaches the
    // cost of one answer, the second and third stamp each answer that much
    // after the one before.  A send that took far too long (preempted) is
    // believed only up to the bound, and a higher figure is followed slowly,
    // a lower one at once.
    struct {
        int64_t step_ns[2]; // during the first and the second batch
        double spacing_us[2]; // in the second and the third
    } cases[] = {
        {{32000, 32000}, {1.0, 1.0}},               // 32 answers in 32 us
        {{100000000, 100000000}, {20.0, 20.0}},     // 100 ms: the bound
        {{32000, 100000000}, {1.0, 1.0 + 19.0 / 16}}, // one slow send: up a little
        {{100000000, 32000}, {20.0, 1.0}},          // then fast again: down at once
    };
    pll_locked = 1;
    // Static, so that the lambda below can use them without a capture.
    static int64_t reads;
    static int64_t step;
    static struct timespec start;
    for (const auto &c : cases) {
        reads = 0;
        start = evUTCTime();
        // Forgets the cost learnt in the previous case, so that the first batch is again stamped
        // at a single time.
        inst_.batch->send_cost = 0;
        harness::fake_platform().clock_gettime_real = [](struct timespec *ts) {
            // `reads` runs on across bursts while `step` changes, so the clock may jump between
            // bursts; only the distance between readings within one burst counts.
            int64_t ns = start.tv_nsec + step * reads++;
            ts->tv_sec = start.tv_sec + ns / 1000000000;
            ts->tv_nsec = ns % 1000000000;
            return 0;
        };
        for (int burst = 0; burst < 3; burst++) {
            // The third batch shows what the second taught. Its own step affects no check, since
            // the next case clears the cost.
            step = burst < 2 ? c.step_ns[burst] : 1000;
            for (int i = 0; i < SOCKET_BATCH; i++)
                send_to(client_, request(), "127.0.0.1");
            input();
            std::vector<uint64_t> sent;
            for (int i = 0; i < SOCKET_BATCH; i++) {
                struct pollfd p = {client_, POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 2000), 1) << "answer " << i;
                unsigned char b[100];
                ASSERT_EQ(recv(client_, b, sizeof(b), 0), 48);
                sent.push_back(static_cast<uint64_t>(get_be32(b + 40)) << 32 | get_be32(b + 44));
            }
            // In units of 2^-32 s: 1 us is about 4295 of them, and the tolerance of 0.001 us below
            // about 4, which leaves room for rounding.
            uint64_t spacing = sent[1] - sent[0];
            for (int i = 1; i < SOCKET_BATCH; i++)
                ASSERT_EQ(sent[i] - sent[i - 1], spacing) << "answer " << i << ", batch " << burst;
            double expected = burst == 0 ? 0 : c.spacing_us[burst - 1];
            EXPECT_NEAR(static_cast<double>(spacing) * 1e6 / 4294967296.0, expected, 0.001)
                << "batch " << burst << " after steps " << c.step_ns[0] << ", " << c.step_ns[1];
        }
    }
    // An ASSERT that fails above skips this line; SetUp then restores the clock for the next test.
    harness::fake_platform().clock_gettime_real = harness::machine_clock;
}

TEST_F(Ntpv4Socket, SendHeaderCarriesTheCookieOnlyWhenThereIsOne)
{
    // Created by lookup, not by a datagram, so it has no cookie yet. The address is that of
    // `client_`, so the request sent further down reaches this same partner and gives it one.
    struct partner *p = LookupPartner(ctx_, 0, 0x7f000002);
    struct sockaddr_in to = inet("127.0.0.2", 5000);
    partner_set_addr(p, &to);
    unsigned char buf[48];
    struct msghdr *h = socket_prepare(p, buf, sizeof(buf));
    ASSERT_NE(h, nullptr);
    // The header points at the partner's own address and at the caller's buffer, so both must
    // outlive it. The caller frees the header.
    EXPECT_EQ(h->msg_name, &plink(p)->addr);
    EXPECT_EQ(h->msg_namelen, sizeof(struct sockaddr_in));
    EXPECT_EQ(h->msg_control, nullptr);
    EXPECT_EQ(h->msg_controllen, 0u);
    ASSERT_EQ(h->msg_iovlen, 1u);
    EXPECT_EQ(h->msg_iov[0].iov_base, buf);
    EXPECT_EQ(h->msg_iov[0].iov_len, 48u);
    free(h);

    send_to(client_, request(), "127.0.0.1");
    input();
    h = socket_prepare(p, buf, sizeof(buf));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->msg_controllen, p->cookielen);
    EXPECT_NE(h->msg_control, plink(p)->cookie) << "a copy";
    EXPECT_EQ(memcmp(h->msg_control, plink(p)->cookie, p->cookielen), 0);
    free(h);
}

TEST_F(Ntpv4Socket, OtherControlMessagesAreWarnedAboutAndIgnored)
{
    int on = 1;
    // Makes the kernel attach a second control message, the TTL as an int: level 0 is IPPROTO_IP
    // and type 2 is IP_TTL.
    setsockopt(inst_.socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    send_to(client_, request(), "127.0.0.1");
    testing::internal::CaptureStderr();
    input();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("option {level:     0 type 2 len " +
                       std::to_string(CMSG_LEN(sizeof(int))) + "}\n"),
              std::string::npos)
        << err;
    // The datagram itself was still processed despite the unknown option.
    EXPECT_NE(partner_of("127.0.0.2"), nullptr);
}

} // namespace
