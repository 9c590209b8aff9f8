// NTP exchange: answers to client and symmetric requests while locked, the
// polls of a configured server, and the one sample a matching reply gives.
// Datagrams travel between real UDP sockets on loopback addresses of the
// test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"
#include "../../ev/ev_internal.h"
#include "../../main/internal.h"
#include "../../ntpv4/ntpv4.h"
#include "ntpv4_fixture.h"

namespace {

using namespace ntpv4;
using bytes = std::vector<unsigned char>;

// One second in the 32.32 fixed-point form of an NTP timestamp: whole seconds in the upper word,
// the fraction in the lower. Dividing a difference of two timestamps by it gives seconds, and
// NTP_SEC / 100 is 10 ms.
constexpr uint64_t NTP_SEC = 1ULL << 32;
// Unix seconds of the instant at which the test datagrams are said to arrive. It is fixed so that
// the timestamps in the answers can be compared exactly, and it leaves int32_t room for the
// offsets added to it.
constexpr int32_t NOW = 1800000000;

// Reads a timestamp in network byte order, the first byte becoming the most significant. At least
// eight bytes have to exist from `at` on, because operator[] does not check.
uint64_t get64(const bytes &b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++)
        v = v << 8 | b[at + i];
    return v;
}

// The inverse of get64: the first byte takes bits 63 to 56, so the shift runs 56, 48, down to 0.
// The vector is not grown; the eight bytes have to be there.
void put64(bytes &b, size_t at, uint64_t v)
{
    for (size_t i = 0; i < 8; i++)
        b[at + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

// Turns a Unix second into an NTP timestamp by moving the epoch and putting the second into the
// upper word. `frac` counts 2^-32 s, so 0x80000000 is half a second.
uint64_t ntp(int32_t unix_sec, uint32_t frac)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(unix_sec) + NTP_ERA_OFFSET) << 32) | frac;
}

// A UDP socket on a loopback address with an ephemeral port.
struct Udp {
    int fd = -1;
    // The address with the port the kernel chose. Tests hand it to the daemon as the sender, and
    // answers find their way back through it.
    struct sockaddr_in addr {};
    explicit Udp(const char *ip) : fd(ntpv4_test::udp(ip))
    {
        socklen_t len = sizeof(addr);
        // The socket was bound to port 0, so the real port is known only after asking for it.
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    }
    // The object owns the descriptor. Pass it by reference, since a copy would close the same
    // descriptor a second time.
    ~Udp() { close(fd); }
    // One datagram, or nothing within the wait.
    bytes receive(int wait_ms = 2000, struct sockaddr_in *from = nullptr)
    {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout gives 0 and a failure -1; both end as an empty vector, which the tests read as
        // "nothing was sent".
        if (poll(&p, 1, wait_ms) != 1)
            return {};
        bytes b(2048);
        socklen_t len = sizeof(struct sockaddr_in);
        struct sockaddr_in src {};
        ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&src), &len);
        // Cuts the buffer to what arrived, so size() is the datagram's length. A failed read
        // becomes an empty vector too.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from)
            *from = src;
        return b;
    }
};

// A 48-byte header with leap 0 and zeros wherever no argument sets a field. The first byte is
// version in bits 3 to 5 and mode in bits 0 to 2: 4 << 3 | 3 is 0x23. The odd fraction of the
// default transmit time makes it easy to recognise when an answer returns it as originate.
bytes request(int mode, int version = 4, int poll = 6, uint64_t xmit = ntp(NOW, 0x12345678))
{
    bytes b(48, 0);
    b[0] = static_cast<unsigned char>(version << 3 | mode);
    b[2] = static_cast<unsigned char>(poll);
    put64(b, 40, xmit);
    return b;
}

// A reception time in seconds and nanoseconds, the form in which deliver() passes it unless a test
// gives another.
struct ts timespec_ts(int32_t sec, int32_t nsec)
{
    struct ts t {};
    t.fmt = TS_TIMESPEC;
    t.ts.ts.sec = sec;
    t.ts.ts.nsec = nsec;
    return t;
}

// Calls RcvPacket and SendNtp directly, with no event loop, and looks at what arrives on the
// sockets and what is left in the globals. Partners are looked up by address without port, so each
// role has a loopback address of its own.
class Ntpv4Packet : public ::testing::Test {
protected:
    // Runs before the first fixture object is built, so the sockets among its members are opened
    // inside the new namespaces.
    static void SetUpTestSuite()
    {
        ntpv4_test::suite_setup();
    }
    // The daemon keeps its state in globals, so each test starts by putting them back: no
    // partners, no sources, and a locked clock serving stratum 3. Tests that want another state
    // change it afterwards.
    void SetUp() override
    {
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        fini_shmem(evContext{});
        // Partners go before the sources, because a partner's link holds a pointer to its source
        // in `sid`.
        partner_reset();
        fini_source(evContext{});
        clk_state = NOSRC;
        selsrc = nullptr;
        reference_time = 0;
        // Answers and polls leave through this socket. Nothing is read from it: incoming datagrams
        // are handed to RcvPacket as buffers.
        inst_.socket = daemon_.fd;
        pll_locked = 1;
        sys_stratum = 3;
        sys_precision = -29;
        // Chosen to be exact in the 16.16 format of the header: 0.5 s is 0x00008000 and the 0.25 s
        // below is 0x00004000.
        sys_delay = 0.5;
        sys_dispersion = 0.25;
        // Copied by length, as the second byte is zero and would end a string copy.
        memcpy(sys_refid, "\xc0\x00\x02\x02", 4);
    }
    // Runs while the members still exist. That matters for a configured server, whose link points
    // to inst_ and cp_; the partners must be gone before those are destroyed.
    void TearDown() override
    {
        partner_reset();
        fini_source(evContext{});
        fini_shmem(evContext{});
        pll_locked = 0;
        clk_state = NOSRC;
        selsrc = nullptr;
        reference_time = 0;
    }
    // The reply of a server at the address of `server` to the poll just
    // sent to it: stratum 2, synchronised, 10 ms each way, no offset.
    bytes reply_to(Udp &server, struct partner *p)
    {
        // The poll has to be sent and read first: its transmit time is what the reply must carry
        // as originate. Reading it also empties the server's socket for the next round.
        SendNtp(evContext{}, p);
        uint64_t t1 = get64(server.receive(), 40);
        bytes reply = request(4, 4, 4, t1 + NTP_SEC / 100);
        reply[1] = 2;
        // The precision is a signed power of two in one byte: -20 is stored as 0xec and means
        // 2^-20 s.
        reply[3] = static_cast<unsigned char>(-20);
        put64(reply, 24, t1);
        put64(reply, 32, t1 + NTP_SEC / 100);
        return reply;
    }
    // Takes the reception time from the reply itself, 20 ms after its originate. With the server's
    // times at 10 ms, the offset is ((10 - 0) + (10 - 20)) / 2 = 0 and the delay 20 ms. A test
    // that uses timers passes its own context.
    void deliver_reply(const bytes &reply, const Udp &server, evContext ctx = evContext{})
    {
        struct ts t4 {};
        t4.fmt = TS_NTPTIME;
        t4.ts.ntp = get64(reply, 24) + NTP_SEC / 50;
        RcvPacket(ctx, &inst_, reply.data(), reply.size(), &server.addr, &t4, nullptr, 0);
    }

    // Hands the bytes over as if they had come from `from`. The sender can therefore be an address
    // no socket could send from, such as port 0, while an answer still travels through a real
    // socket.
    void deliver(const bytes &b, const struct sockaddr_in &from, struct ts at = timespec_ts(NOW, 500000000))
    {
        RcvPacket(evContext{}, &inst_, b.data(), b.size(), &from, &at, nullptr, 0);
    }
    // LookupPartner makes an entry for an address it does not know, so a grown count means that
    // there was none. Such a search leaves the new entry behind; compare npartner before calling
    // this, not after.
    struct partner *find(const struct sockaddr_in &a)
    {
        int before = npartner;
        struct partner *p = LookupPartner(evContext{}, 0, ntohl(a.sin_addr.s_addr));
        return npartner == before ? p : nullptr;
    }
    // A configured server at `server` with a source, as a resolution leaves it.
    struct partner *configure(const Udp &server)
    {
        LIST_INIT(&cp_.partner);
        cp_.inp = &inst_;
        struct partner *p = LookupPartner(evContext{}, 0, ntohl(server.addr.sin_addr.s_addr));
        struct partner_link *l = plink(p);
        // LookupPartner has entered the address as an ordinary client. A configured server is not
        // one, so it leaves the LRU list and the client count, and joins the list of its
        // configuration instead.
        TAILQ_REMOVE(&lrulist, l, lru);
        nclients--;
        ntpstat_table();
        LIST_INSERT_HEAD(&cp_.partner, l, config);
        l->configured = &cp_;
        // The full address with the port of the test's socket, so that polls arrive there.
        partner_set_addr(p, &server.addr);
        l->server = sockname_of(server.addr);
        l->inp = &inst_;
        l->sid = SourceAdd("server");
        return p;
    }

    Udp daemon_{"127.0.0.1"};
    Udp client_{"127.0.0.2"};
    struct instance inst_ {};
    struct configured cp_ {};
};

TEST_F(Ntpv4Packet, ClientRequestWhileLockedGetsAServerAnswer)
{
    deliver(request(3, 4, 6), client_.addr);
    bytes r = client_.receive();
    ASSERT_EQ(r.size(), 48u);
    // 0x24 is 0 << 6 | 4 << 3 | 4.
    EXPECT_EQ(r[0], 0x24) << "leap 0, version 4, mode 4";
    EXPECT_EQ(r[1], 3) << "stratum";
    EXPECT_EQ(r[2], 6) << "the request's poll";
    EXPECT_EQ(static_cast<int8_t>(r[3]), -29);
    EXPECT_EQ(bytes(r.begin() + 4, r.begin() + 8), (bytes{0x00, 0x00, 0x80, 0x00})) << "0.5 s";
    EXPECT_EQ(bytes(r.begin() + 8, r.begin() + 12), (bytes{0x00, 0x00, 0x40, 0x00}));
    EXPECT_EQ(bytes(r.begin() + 12, r.begin() + 16), (bytes{0xc0, 0x00, 0x02, 0x02}));
    EXPECT_EQ(get64(r, 24), ntp(NOW, 0x12345678)) << "originate: the request's transmit";
    // The half second given as 500000000 ns comes back as 0x7fffffff, not 0x80000000, because the
    // conversion ends one unit below the exact value.
    EXPECT_EQ(get64(r, 32), ntp(NOW, 0x7fffffff)) << "receive: the reception time";
    EXPECT_EQ(get64(r, 16), 0u) << "reference: no update of the clock known";
    // The transmit time comes from the running clock, not from NOW, so it can only be checked
    // within a tolerance. The clock is read here after the answer was made, which keeps the
    // unsigned difference from wrapping.
    double age = static_cast<double>(TsNTPNow() - get64(r, 40)) / NTP_SEC;
    EXPECT_LT(std::fabs(age), 5.0) << "transmit is the current time";
}

// The answer keeps the version and turns mode 3 into 4 and mode 1 into 2: a version 4 symmetric
// request gives 4 << 3 | 2 = 0x22, a version 3 client 3 << 3 | 4 = 0x1c. Unanswered datagrams are
// stored with the partner as well, which the checks after each case rely on.
TEST_F(Ntpv4Packet, WhatEachModeAndVersionGets)
{
    struct Case {
        int mode, version, answer; // answer: first byte, or -1 for none
    } cases[] = {
        {3, 4, 0x24}, {1, 4, 0x22}, {3, 3, 0x1c}, {1, 2, 0x12}, {3, 1, 0x0c},
        {0, 1, 0x0c}, // version 1 had no modes: a client's request
        {2, 4, -1}, {4, 4, -1}, {5, 4, -1}, {0, 4, -1}, {6, 4, -1}, {7, 4, -1}, {0, 2, -1},
        {3, 0, -1}, {3, 5, -1}, {3, 6, -1}, {3, 7, -1}, {1, 5, -1},
    };
    for (const Case &c : cases) {
        deliver(request(c.mode, c.version), client_.addr);
        // Silence can only be shown by waiting it out, so the wait is short where no answer is due
        // and long where one is.
        bytes r = client_.receive(c.answer < 0 ? 100 : 2000);
        if (c.answer < 0) {
            EXPECT_TRUE(r.empty()) << "mode " << c.mode;
        } else {
            ASSERT_EQ(r.size(), 48u) << "mode " << c.mode;
            EXPECT_EQ(r[0], c.answer) << "mode " << c.mode << " version " << c.version;
        }
        struct partner *p = find(client_.addr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->packet.mode, c.mode) << "stored";
        EXPECT_EQ(p->packet.version, c.version);
    }
}

TEST_F(Ntpv4Packet, NotLockedStoresTheRequestAndSendsNothing)
{
    pll_locked = 0;
    bytes req = request(3);
    req[1] = 2;
    // As a signed byte 0xec is -20, the value expected in `prec` below.
    req[3] = 0xec;
    put64(req, 4, 0x0001800000024000ULL); // root delay 1.5 s, dispersion 2.25 s
    deliver(req, client_.addr, timespec_ts(NOW, 1000));
    EXPECT_TRUE(client_.receive(200).empty());
    struct partner *p = find(client_.addr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->last, NOW);
    EXPECT_EQ(p->packet.stratum, 2);
    EXPECT_EQ(p->packet.prec, -20);
    EXPECT_DOUBLE_EQ(p->packet.delay, 1.5);
    EXPECT_DOUBLE_EQ(p->packet.disp, 2.25);
    // ts[3] holds the transmit time as it stood in the datagram, ts[4] the reception time in the
    // format the caller gave.
    EXPECT_EQ(p->packet.ts[3].fmt, static_cast<uint32_t>(TS_NTPTIME));
    EXPECT_EQ(p->packet.ts[3].ts.ntp, ntp(NOW, 0x12345678));
    EXPECT_EQ(p->packet.ts[4].fmt, static_cast<uint32_t>(TS_TIMESPEC));
    EXPECT_EQ(p->addr.port, client_.addr.sin_port);
    EXPECT_EQ(plink(p)->inp, &inst_);
}

TEST_F(Ntpv4Packet, TooShortDatagramsAreIgnored)
{
    bytes shorty = request(3);
    // One byte less than the 48-byte header.
    shorty.resize(47);
    deliver(shorty, client_.addr);
    EXPECT_EQ(npartner, 0);
    EXPECT_TRUE(client_.receive(100).empty());
}

TEST_F(Ntpv4Packet, RequestsWithoutTransmitTimeAreAnsweredWithZeroOriginate)
{
    // Minimal SNTP clients send nothing but the first byte.
    for (uint64_t xmit : {ntp(NOW, 0), uint64_t(0)}) {
        deliver(request(3, 4, 6, xmit), client_.addr);
        bytes r = client_.receive();
        ASSERT_EQ(r.size(), 48u) << xmit;
        EXPECT_EQ(r[0], 0x24);
        EXPECT_EQ(get64(r, 24), xmit) << "originate: what was sent";
        EXPECT_NE(get64(r, 40), 0u);
    }
}

TEST_F(Ntpv4Packet, NoAnswerIsLongerThanItsRequest)
{
    // A forged sender address gets at most as many bytes as were sent in
    // its name: the header alone, whatever follows it in the request.
    for (size_t len : {size_t(48), size_t(68), size_t(120), RECV_BUF_LEN}) {
        bytes req = request(3);
        // Fills everything after the header with 0xee, so an answer that echoed or parsed the tail
        // would show in its length.
        req.resize(len, 0xee);
        deliver(req, client_.addr);
        EXPECT_EQ(client_.receive().size(), 48u) << len;
    }
}

TEST_F(Ntpv4Packet, DatagramsFromPortZeroAreIgnoredWithoutAWarning)
{
    struct sockaddr_in nowhere = client_.addr;
    nowhere.sin_port = 0;
    // The suite took the system log off the warnings; they would still show up on stderr, which
    // has to stay empty here.
    testing::internal::CaptureStderr();
    deliver(request(3), nowhere);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(npartner, 0);
    EXPECT_EQ(err, "");
}

TEST_F(Ntpv4Packet, PollBeforeAnyReplyCarriesZeroOriginateAndReceive)
{
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    SendNtp(evContext{}, p);
    bytes r = server.receive();
    ASSERT_EQ(r.size(), 48u);
    // 0xe3 is 3 << 6 | 4 << 3 | 3: leap 3, version 4, client mode.
    EXPECT_EQ(r[0], 0xe3);
    EXPECT_EQ(r[1], 3);
    EXPECT_EQ(r[2], 4);
    EXPECT_EQ(get64(r, 24), 0u);
    EXPECT_EQ(get64(r, 32), 0u);
    EXPECT_EQ(get64(r, 16), get64(r, 40));
    // The partner remembers the poll's transmit time; a reply is matched by comparing its
    // originate with this.
    EXPECT_EQ(p->originate, get64(r, 40));
}

TEST_F(Ntpv4Packet, ReplyToTheLatestPollIsOneSample)
{
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    SendNtp(evContext{}, p);
    uint64_t t1 = get64(server.receive(), 40);
    ASSERT_EQ(p->originate, t1);
    // The server is 0.25 s ahead; 10 ms each way.
    auto at = [](uint64_t t, double s) { return t + static_cast<uint64_t>(std::llround(s * NTP_SEC)); };
    // Counted from t1, the server receives at 0.260 s, sends at 0.261 s, and the reply arrives at
    // 0.021 s. Its offset is ((0.260 - 0) + (0.261 - 0.021)) / 2 = 0.25 s, and the delay 0.021 -
    // 0.001 = 0.020 s.
    bytes reply = request(4, 4, 4, at(t1, 0.25 + 0.010 + 0.001));
    reply[1] = 2;
    reply[3] = static_cast<unsigned char>(-20);
    put64(reply, 4, 0x0000400000008000ULL); // 0.25 s, 0.5 s
    // A refid unlike the server's address, to show below that the source gets the address and not
    // this. The fourth byte is the string's terminating zero.
    memcpy(&reply[12], "GPS", 4);
    put64(reply, 24, t1);
    put64(reply, 32, at(t1, 0.25 + 0.010));
    struct ts t4 {};
    t4.fmt = TS_NTPTIME;
    t4.ts.ntp = at(t1, 0.021);
    deliver(reply, server.addr, t4);

    struct source *s = plink(p)->sid;
    // The sign is local minus server: a server that is ahead gives a negative delta.
    EXPECT_NEAR(s->last_delta, -0.25, 1e-6);
    EXPECT_EQ(s->state, static_cast<uint32_t>(SRC_UTC));
    EXPECT_TRUE(s->flags & SRC_F_DELTA);
    EXPECT_EQ(s->stratum, 2) << "as sent";
    EXPECT_NEAR(s->delay, 0.25 + 0.020, 1e-9) << "root delay and the exchange's";
    // The drift is 15 millionths of the 0.021 s between poll and reply, about 3.2e-7 s.
    EXPECT_NEAR(s->dispersion, 0.5 + std::ldexp(1.0, -20) + std::ldexp(1.0, -29) + 15e-6 * 0.021, 1e-9)
        << "root dispersion, both precisions, the drift over the exchange";
    EXPECT_EQ(memcmp(s->refid, &server.addr.sin_addr.s_addr, 4), 0) << "the server's address";
    EXPECT_TRUE(client_.receive(100).empty());
    EXPECT_TRUE(server.receive(100).empty()) << "replies are not answered";
}

TEST_F(Ntpv4Packet, AReplayedReplyIsNoSecondSample)
{
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    struct source *s = plink(p)->sid;
    SendNtp(evContext{}, p);
    uint64_t t1 = get64(server.receive(), 40);
    bytes reply = request(4, 4, 4, t1 + NTP_SEC / 100);
    reply[1] = 1;
    put64(reply, 24, t1);
    put64(reply, 32, t1 + NTP_SEC / 100);
    struct ts t4 {};
    t4.fmt = TS_NTPTIME;
    t4.ts.ntp = t1 + NTP_SEC / 50;
    deliver(reply, server.addr, t4);
    ASSERT_TRUE(s->flags & SRC_F_DELTA);
    double first = s->last_delta;

    // The same bytes two seconds later.
    s->flags = 0;
    // If the replay were taken, the offset would be ((0.01 - 0) + (0.01 - 2.02)) / 2 = -1 s, so
    // last_delta would visibly change.
    t4.ts.ntp += 2 * NTP_SEC;
    deliver(reply, server.addr, t4);
    EXPECT_FALSE(s->flags & (SRC_F_DELTA | SRC_F_PARAM));
    EXPECT_DOUBLE_EQ(s->last_delta, first);

    // The next poll's reply counts again.
    SendNtp(evContext{}, p);
    uint64_t t1b = get64(server.receive(), 40);
    // Only the originate is renewed, since that decides the match. The server's times are left
    // from the first exchange, so the flag is checked here and not the delta.
    put64(reply, 24, t1b);
    deliver(reply, server.addr, t4);
    EXPECT_TRUE(s->flags & SRC_F_DELTA);
}

TEST_F(Ntpv4Packet, RepliesThatDoNotMatchAnOutstandingPollAreNoSamples)
{
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    struct source *s = plink(p)->sid;
    // No poll yet: a reply carrying a zero originate must not match, nor
    // hand its parameters to the source.
    s->flags = 0;
    bytes reply = request(4);
    reply[1] = 1;
    put64(reply, 32, ntp(NOW, 1));
    deliver(reply, server.addr);
    EXPECT_FALSE(s->flags & (SRC_F_DELTA | SRC_F_PARAM));
    EXPECT_EQ(s->stratum, 0);

    SendNtp(evContext{}, p);
    uint64_t t1 = get64(server.receive(), 40);
    // The lowest bit, the top bit of the fraction and the top bit of the seconds: a comparison of
    // just one half, or one that drops the low bits, would let one of them through.
    for (uint64_t bit : {1ULL, 1ULL << 31, 1ULL << 63}) {
        put64(reply, 24, t1 ^ bit);
        deliver(reply, server.addr);
        EXPECT_FALSE(s->flags & (SRC_F_DELTA | SRC_F_PARAM)) << "originate off in bit " << bit;
    }
    // Without a source the matching reply is only stored.
    plink(p)->sid = nullptr;
    put64(reply, 24, t1);
    // A transmit time not used before in this test, so the check below proves that this very reply
    // was stored.
    put64(reply, 40, ntp(NOW, 77));
    deliver(reply, server.addr);
    EXPECT_EQ(p->packet.ts[3].ts.ntp, ntp(NOW, 77));
    EXPECT_FALSE(s->flags & SRC_F_DELTA);
}

TEST_F(Ntpv4Packet, ClientOnTheServersHostIsAnsweredAndPollsStillGoToTheServer)
{
    Udp server("127.0.0.3");
    Udp neighbour("127.0.0.3"); // another port of the server's host
    struct partner *p = configure(server);
    // The neighbour shares the server's address and so its partner entry. Answering it must not
    // move the polls to the neighbour's port.
    deliver(request(3), neighbour.addr);
    bytes r = neighbour.receive();
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[0] & 7, 4);
    SendNtp(evContext{}, p);
    EXPECT_EQ(server.receive().size(), 48u);
    EXPECT_TRUE(neighbour.receive(100).empty());
}

// Each round sends a new poll, because a matched one is used up, and spoils one thing in an
// otherwise good reply. Root distance is half the root delay plus the dispersion: 1.0 / 2 + 1.0 =
// 1.5 s is refused, 1.0 / 2 + 65535/65536 is accepted. The 20 ms of the exchange are not part of
// it, or the second would fail too.
TEST_F(Ntpv4Packet, RepliesOfServersThatCannotBeFollowedAreNoSamples)
{
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    struct source *s = plink(p)->sid;
    struct Case {
        const char *what;
        std::function<void(bytes &)> change;
        bool sample;
    } cases[] = {
        {"as it is", [](bytes &) {}, true},
        {"leap 3, not synchronised", [](bytes &r) { r[0] |= 0xc0; }, false},
        {"leap 1, a leap second ahead", [](bytes &r) { r[0] |= 0x40; }, true},
        {"stratum 0, refid INIT", [](bytes &r) { r[1] = 0; memcpy(&r[12], "INIT", 4); }, false},
        {"stratum 15", [](bytes &r) { r[1] = 15; }, true},
        {"stratum 16", [](bytes &r) { r[1] = 16; }, false},
        {"stratum 255", [](bytes &r) { r[1] = 255; }, false},
        {"mode 5, broadcast", [](bytes &r) { r[0] = (r[0] & 0xf8) | 5; }, false},
        {"mode 2, symmetric passive", [](bytes &r) { r[0] = (r[0] & 0xf8) | 2; }, true},
        {"no transmit time", [](bytes &r) { put64(r, 40, 0); }, false},
        {"root distance 1.5 s", [](bytes &r) { put64(r, 4, 0x0001000000010000ULL); }, false},
        {"root distance just under 1.5 s", [](bytes &r) { put64(r, 4, 0x000100000000ffffULL); }, true},
    };
    for (const Case &c : cases) {
        bytes reply = reply_to(server, p);
        c.change(reply);
        // Cleared so that a flag set afterwards can only come from this reply.
        s->flags = 0;
        deliver_reply(reply, server);
        EXPECT_EQ(static_cast<bool>(s->flags & SRC_F_DELTA), c.sample) << c.what;
        if (!c.sample) {
            EXPECT_FALSE(s->flags & SRC_F_PARAM) << c.what << ": nothing of it reaches the source";
        }
    }
}

TEST_F(Ntpv4Packet, KissOfDeathRateSlowsThePollsDenyAndRestrictStopThem)
{
    // A real event context, as the test looks at the partner's timer. No loop runs on it, so the
    // timer does not fire and the polls are those sent by reply_to.
    evContext ctx {};
    ASSERT_EQ(evCreate(&ctx), 0);
    Udp server("127.0.0.3");
    struct partner *p = configure(server);
    struct partner_link *l = plink(p);
    ASSERT_EQ(evSetTimer(ctx, poll_timer, p, evConsTime(0, 0), evConsTime(16, 0), &l->tid), 0);
    l->poll = 16;
    // Polls, then answers that poll with stratum 0 and the code in the refid field. The originate
    // matches, which a kiss needs in order to count.
    auto kiss = [&](const char *code) {
        bytes reply = reply_to(server, p);
        reply[0] = 0xe4; // leap 3, version 4, server
        reply[1] = 0;
        memcpy(&reply[12], code, 4);
        deliver_reply(reply, server, ctx);
    };
    testing::internal::CaptureStderr();
    kiss("RATE");
    EXPECT_EQ(l->poll, 32);
    EXPECT_EQ(l->sid->update_rate, 32);
    // Three times the new interval of 32 s.
    EXPECT_EQ(l->sid->los_timeout, 96) << "not lost for polling less often";
    EXPECT_FALSE(l->sid->flags & SRC_F_DELTA);
    // Doubling from 32 reaches 2^17 after 12 kisses; the other 8 must leave it there.
    for (int i = 0; i < 20; i++)
        kiss("RATE");
    EXPECT_EQ(l->poll, 1 << 17) << "up to the maximum";
    ev::Timer *t = ev::get(ctx)->timers.find(l->tid.opaque);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->inter.tv_sec, 1 << 17);
    // The pending poll is put off as well, not just the interval after it. Five seconds are
    // allowed for the test's own running time.
    EXPECT_GT(evSubTime(t->due, evNowTime()).tv_sec, (1 << 17) - 5) << "the next poll";

    kiss("INIT"); // an unsynchronised server, no kiss
    EXPECT_NE(ev::get(ctx)->timers.find(l->tid.opaque), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("asks for fewer polls (RATE), polling every 32 s"), std::string::npos) << err;

    for (const char *code : {"DENY", "RSTR"}) {
        ASSERT_EQ(evSetTimer(ctx, poll_timer, p, evConsTime(0, 0), evConsTime(16, 0), &l->tid), 0);
        // Kept before the kiss, since stopping the polls may change the link's timer id.
        void *timer = l->tid.opaque;
        testing::internal::CaptureStderr();
        kiss(code);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ev::get(ctx)->timers.find(timer), nullptr) << code << ": polls stopped";
        EXPECT_NE(err.find(std::string("127.0.0.3 refuses us (") + code + "), no more polls"),
                  std::string::npos) << err;
    }
    // A kiss that answers no poll of ours is nobody's to give.
    ASSERT_EQ(evSetTimer(ctx, poll_timer, p, evConsTime(0, 0), evConsTime(16, 0), &l->tid), 0);
    bytes forged = reply_to(server, p);
    forged[1] = 0;
    memcpy(&forged[12], "DENY", 4);
    // One flipped bit, so the originate no longer matches the poll.
    put64(forged, 24, get64(forged, 24) ^ 1);
    deliver_reply(forged, server, ctx);
    EXPECT_NE(ev::get(ctx)->timers.find(l->tid.opaque), nullptr);
    // The partners go while the context their timers belong to still exists; TearDown would come
    // too late for that.
    partner_reset();
    evDestroy(ctx);
}

// From 16 up the answer says stratum 16 with leap 3. Zero and 256 are the awkward ones: cut to a
// byte, 256 would read as 0, the stratum of a kiss.
TEST_F(Ntpv4Packet, ServedStratumNeverPasses16AndIsThenUnsynchronised)
{
    struct Case {
        int sys_stratum, leap, stratum;
    } cases[] = {{1, 0, 1}, {15, 0, 15}, {16, 3, 16}, {17, 3, 16}, {255, 3, 16}, {256, 3, 16}, {0, 3, 16}};
    for (const Case &c : cases) {
        sys_stratum = c.sys_stratum;
        deliver(request(3), client_.addr);
        bytes r = client_.receive();
        ASSERT_EQ(r.size(), 48u);
        EXPECT_EQ(r[0] >> 6, c.leap) << c.sys_stratum;
        EXPECT_EQ(r[1], c.stratum) << c.sys_stratum;
    }
}

// The "locked" case has to come first: coasting drops selsrc for the rest of the loop, and the
// reference time must then survive without it.
TEST_F(Ntpv4Packet, ReferenceTimeAndDispersionTellTheAgeOfTheLastUpdate)
{
    struct source *src = SourceAdd("followed");
    struct ts sample = timespec_ts(NOW, 250000000);
    SourceDelta(src, &sample, 0.001, SRC_UTC);
    selsrc = src;
    clk_state = UTC_LOCK;
    sys_dispersion = 0.001;
    uint64_t ref;
    // Converted by the same function the daemon's code offers, so the rounding of the quarter
    // second cannot make the comparison fail.
    TsNTPtime(&sample, &ref);
    struct Case {
        const char *what;
        int state;
        int32_t after; // seconds from the update to the request
        long holdover;
        int leap;
    } cases[] = {
        {"locked", UTC_LOCK, 1, DEFAULT_HOLDOVER, 0},
        {"coasting an hour", COAST, 3600, DEFAULT_HOLDOVER, 0},
        {"coasting a day", COAST, 86400, DEFAULT_HOLDOVER, 0},
        {"coasting beyond a day", COAST, 86402, DEFAULT_HOLDOVER, 3},
        {"beyond a holdover of 10 min", COAST, 601, 600, 3},
        {"within it", COAST, 599, 600, 0},
    };
    for (const Case &c : cases) {
        clk_state = static_cast<clk_state_e>(c.state);
        if (c.state == COAST)
            selsrc = nullptr; // what was followed is gone
        inst_.holdover = c.holdover;
        deliver(request(3), client_.addr, timespec_ts(NOW + c.after, 250000000));
        bytes r = client_.receive();
        ASSERT_EQ(r.size(), 48u) << c.what;
        EXPECT_EQ(get64(r, 16), ref) << c.what << ": reference = the sample's time";
        EXPECT_EQ(r[0] >> 6, c.leap) << c.what;
        // The dispersion grows by 15 microseconds per second since the update. After an hour it is
        // 0.001 + 0.054 = 0.055 s, or 3604.48 units of 2^-16 s, sent as 3605.
        double disp = 0.001 + 15e-6 * c.after;
        EXPECT_EQ(get64(r, 8) >> 32, static_cast<uint64_t>(std::ceil(disp * 65536))) << c.what;
    }
}

// Rounding up keeps the served bound from being smaller than the real one: 0 and 1e-9 are sent as
// 1, 0.25 as 16384, 0.25 + 1e-9 as 16385.
TEST_F(Ntpv4Packet, RootDispersionIsRoundedUpNeverToZero)
{
    for (double d : {0.0, 1e-9, 0.25, 0.25 + 1e-9}) {
        sys_dispersion = d;
        deliver(request(3), client_.addr);
        bytes r = client_.receive();
        ASSERT_EQ(r.size(), 48u);
        uint32_t v = static_cast<uint32_t>(get64(r, 8) >> 32);
        EXPECT_GE(v, 1u) << d;
        EXPECT_GE(v / 65536.0, d) << d;
        EXPECT_LE(v / 65536.0, d + 1.0 / 65536) << d;
    }
}

TEST_F(Ntpv4Packet, TheMostSpecificAccessRuleDecidesAndDeniedClientsTakeNoSlot)
{
    struct Rule {
        const char *net;
        bool allow;
    } rules[] = {{"127.0.0.0/8", true}, {"127.0.0.0/24", false}, {"127.0.0.2", true}, {"::/0", false}};
    for (const Rule &r : rules) {
        peer_key net;
        int prefix;
        ASSERT_TRUE(parse_network(r.net, &net, &prefix)) << r.net;
        access_set(&inst_, net, prefix, r.allow, false);
    }
    struct Case {
        const char *client;
        bool served;
    } cases[] = {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.1.2", true}};
    for (const Case &c : cases) {
        Udp client(c.client);
        int before = npartner;
        deliver(request(3), client.addr);
        EXPECT_EQ(client.receive(c.served ? 2000 : 100).size(), c.served ? 48u : 0u) << c.client;
        // Read before and after, as a served client adds one partner and a denied one none.
        EXPECT_EQ(npartner, before + (c.served ? 1 : 0)) << c.client;
    }
    // With kisses on, a denied client learns why, and still takes no slot.
    inst_.kod = true;
    Udp denied("127.0.0.3");
    int before = npartner;
    deliver(request(3, 3, 6), denied.addr);
    bytes k = denied.receive();
    ASSERT_EQ(k.size(), 48u);
    // 0xdc is 3 << 6 | 3 << 3 | 4.
    EXPECT_EQ(k[0], 0xdc) << "leap 3, the request's version, server";
    EXPECT_EQ(k[1], 0) << "stratum 0";
    EXPECT_EQ(bytes(k.begin() + 12, k.begin() + 16), (bytes {'D', 'E', 'N', 'Y'}));
    EXPECT_EQ(get64(k, 24), ntp(NOW, 0x12345678)) << "originate: the request's transmit";
    EXPECT_EQ(npartner, before);
    // No rule left: everybody again.
    inst_.access.clear();
    deliver(request(3), denied.addr);
    // Stratum 3 tells a proper answer from a kiss, which has 0.
    EXPECT_EQ(denied.receive()[1], 3);
}

// The limiter goes by the reception time passed in, so seconds pass without sleeping. Three
// answers empty the bucket at 0 ms, the fourth request gets the kiss, and those at 10 and 20 ms
// nothing. By 2100 ms one answer has been earned; at 2200 ms too little time has passed for
// another, and the kiss is not due again yet.
TEST_F(Ntpv4Packet, RateLimitingIsOffUntilSwitchedOnThenKeepsEachClientToItsRate)
{
    for (int i = 0; i < 40; i++) {
        deliver(request(3), client_.addr, timespec_ts(NOW, 1000 * i));
        ASSERT_EQ(client_.receive().size(), 48u) << "off: request " << i;
    }
    inst_.ratelimit = true;
    inst_.rate_interval = 2;
    inst_.rate_burst = 3;
    Udp other("127.0.0.4");
    // A burst of three at one instant, then nothing; then one more in two
    // seconds.  Beyond the rate: a kiss RATE for one request in sixteen.
    struct Case {
        int32_t at_ms;
        const char *got; // "answer", "RATE", "nothing"
    } cases[] = {{0, "answer"}, {0, "answer"}, {0, "answer"}, {0, "RATE"}, {10, "nothing"},
                 {20, "nothing"}, {2100, "answer"}, {2200, "nothing"}};
    for (const Case &c : cases) {
        // Splits the milliseconds into seconds and nanoseconds: 2100 becomes 2 s and 100000000 ns.
        deliver(request(3), other.addr, timespec_ts(NOW + 10 + c.at_ms / 1000, (c.at_ms % 1000) * 1000000));
        bytes r = other.receive(std::string(c.got) == "nothing" ? 100 : 2000);
        if (std::string(c.got) == "nothing") {
            EXPECT_TRUE(r.empty()) << c.at_ms;
        } else {
            ASSERT_EQ(r.size(), 48u) << c.at_ms;
            bool rate = r[1] == 0 && memcmp(&r[12], "RATE", 4) == 0;
            EXPECT_EQ(rate, std::string(c.got) == "RATE") << c.at_ms;
        }
    }
    // Each client its own bucket.
    deliver(request(3), client_.addr, timespec_ts(NOW + 10, 0));
    EXPECT_EQ(client_.receive().size(), 48u);
}

// Leap is printed as two binary digits, so 0x80 in the first byte shows as "10". The zero
// originate and receive times print as invalid, the reception as .749999999 because of the
// conversion, and the last column is reception minus transmit, 0.25 s.
TEST_F(Ntpv4Packet, PrintPacketLine)
{
    bytes req = request(3, 4, 6, ntp(NOW, 0x80000000));
    req[0] |= 0x80;
    req[1] = 2;
    req[3] = 0xe9;
    put64(req, 4, 0x0000800000010000ULL);
    memcpy(&req[12], "\x7f\x7f\x01\x01", 4);
    put64(req, 16, ntp(NOW - 1, 0));
    // Unlocked, the request is stored but not answered, which is enough for printing.
    pll_locked = 0;
    deliver(req, client_.addr, timespec_ts(NOW, 750000000));
    struct partner *p = find(client_.addr);
    ASSERT_NE(p, nullptr);
    harness::MemoryStream out;
    PrintPacket(out.f, &p->packet);
    EXPECT_EQ(out.text(), "10 4 3  2  6 -23 L  5.00e-01 D  1.00e+00 I 7f7f0101 1799999999.000000000 "
                          " *invalid_timestamp*  *invalid_timestamp* 1800000000.500000000 "
                          "1800000000.749999999    0.250000000\n");
    // The listing line adds the sender's address, padded to 22 columns.
    out.clear();
    show_partner(out.f, p);
    std::string line = out.text();
    std::string addr = "127.0.0.2:" + std::to_string(ntohs(client_.addr.sin_port));
    EXPECT_EQ(line.substr(0, 22), addr + std::string(22 - addr.size(), ' '));
    EXPECT_EQ(line.substr(22, 2), "10");
}

TEST_F(Ntpv4Packet, FailedSendIsWarnedAbout)
{
    // An instance of its own with an invalid descriptor, so the send fails with EBADF. The clock
    // must count as locked, or no answer would be attempted.
    struct instance dead {};
    dead.socket = -1;
    pll_locked = 1;
    struct ts at = timespec_ts(NOW, 1);
    bytes req = request(3);
    testing::internal::CaptureStderr();
    RcvPacket(evContext{}, &dead, req.data(), req.size(), &client_.addr, &at, nullptr, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sendmsg() -1: Bad file descriptor"), std::string::npos) << err;
}

// Every datagram is counted once: as a request (answered, or dropped while
// the time is not served), as a sample or an unmatched reply of a server, or
// as a drop by its cause.
TEST_F(Ntpv4Packet, EveryDatagramIsCountedByWhatBecameOfIt)
{
    struct Counts {
        uint64_t requests, replies, samples, short_, table_full, bad_port, mode, unsynchronised, unmatched;
    };
    // Returns the counters by value, so a snapshot stays as it was while the daemon counts on.
    auto counts = [] {
        const struct horlo_ntpstat &n = *ntpstat;
        return Counts{n.requests, n.replies, n.samples, n.drop_short, n.drop_table_full, n.drop_bad_port,
                      n.drop_mode, n.drop_unsynchronised, n.drop_unmatched};
    };
    Udp server("127.0.0.3");
    struct partner *sp = configure(server);
    struct sockaddr_in nowhere = client_.addr;
    nowhere.sin_port = 0;
    bytes shorty = request(3);
    shorty.resize(47);
    struct Case {
        const char *what;
        bytes datagram;
        const struct sockaddr_in *from;
        int locked;
        Counts delta;
    };
    // Mode 4 appears twice on purpose: from the client's address it is a drop for its mode, from
    // the configured server an unmatched reply, as no poll has been sent yet.
    const Case cases[] = {
        {"a client request while locked", request(3), &client_.addr, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"a symmetric-active one", request(1), &client_.addr, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"a request while not locked", request(3), &client_.addr, 0, {1, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"a server mode from a client", request(4), &client_.addr, 1, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"a control message", request(6), &client_.addr, 1, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"short", shorty, &client_.addr, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"a request without transmit time", request(3, 4, 6, 0), &client_.addr, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"an unknown version", request(3, 5), &client_.addr, 1, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"from port 0", request(3), &nowhere, 1, {0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"a server's reply to no poll", request(4), &server.addr, 1, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pll_locked = c.locked;
        const Counts before = counts();
        // Compared as differences, so it does not matter what the counters held before the case.
        const uint64_t received = ntpstat->received;
        deliver(c.datagram, *c.from);
        const Counts after = counts();
        EXPECT_EQ(ntpstat->received, received + 1);
        EXPECT_EQ(after.requests - before.requests, c.delta.requests);
        EXPECT_EQ(after.replies - before.replies, c.delta.replies);
        EXPECT_EQ(after.samples - before.samples, c.delta.samples);
        EXPECT_EQ(after.short_ - before.short_, c.delta.short_);
        EXPECT_EQ(after.table_full - before.table_full, c.delta.table_full);
        EXPECT_EQ(after.bad_port - before.bad_port, c.delta.bad_port);
        EXPECT_EQ(after.mode - before.mode, c.delta.mode);
        EXPECT_EQ(after.unsynchronised - before.unsynchronised, c.delta.unsynchronised);
        EXPECT_EQ(after.unmatched - before.unmatched, c.delta.unmatched);
        // Empties the client's socket, so that an answer to this case is not taken for one to a
        // later case.
        while (!client_.receive(c.delta.replies ? 2000 : 20).empty()) {
        }
    }
    // Replies to the latest poll: a sample, a kiss, one of a server not
    // synchronised.
    struct Reply {
        const char *what;
        int stratum, leap;
        // A pointer to member lets each row name the counter it expects to rise.
        uint64_t horlo_ntpstat::*counter;
    };
    const Reply replies[] = {
        {"a sample", 2, 0, &horlo_ntpstat::samples},
        {"a kiss-o'-death", 0, 0, &horlo_ntpstat::kisses},
        {"not synchronised", 2, 3, &horlo_ntpstat::drop_unfollowable},
    };
    for (const Reply &c : replies) {
        SCOPED_TRACE(c.what);
        SendNtp(evContext{}, sp);
        bytes poll = server.receive();
        ASSERT_EQ(poll.size(), 48u);
        bytes reply = request(4);
        reply[0] = static_cast<unsigned char>(c.leap << 6 | reply[0]);
        reply[1] = static_cast<unsigned char>(c.stratum);
        memcpy(&reply[12], "XXXX", 4);
        put64(reply, 24, get64(poll, 40));
        // Originate and receive are the same, so the running clock of the poll cancels out against
        // the fixed NOW of the reply. The delay is the reception at .5 s less the transmit at
        // about .071 s, some 0.43 s.
        put64(reply, 32, get64(poll, 40));
        const uint64_t before = (*ntpstat).*c.counter;
        deliver(reply, server.addr);
        EXPECT_EQ((*ntpstat).*c.counter, before + 1);
    }
    // The table: the client and the server are partners, the client alone
    // is a client, until it goes.
    EXPECT_EQ(ntpstat->partners, 2u);
    EXPECT_EQ(ntpstat->clients, 1u);
    DeletePartner(evContext{}, find(client_.addr));
    EXPECT_EQ(ntpstat->partners, 1u);
    EXPECT_EQ(ntpstat->clients, 0u);
}

} // namespace
