// horlod's NTP service under attack from the network, across a veth pair
// into a namespace of the test's own: a flood of requests at full speed, a
// datagram forged with the configured server's address, and requests forged
// from absent addresses of the local link whose answers wait for the
// neighbour's link address.  Through all of them the daemon keeps polling
// its server (the harness's test server, at poll 1) and answering its
// console.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "harness.h"
#include "netpeer.h"
#include "ntpservers.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr int UTC_LOCK = 6;

std::vector<unsigned char> client_request()
{
    std::vector<unsigned char> b(48, 0);
    b[0] = 0x23; // version 4, client
    b[40] = 0xe0;
    b[47] = 1;
    return b;
}

// A whole IPv4/UDP packet from src:port to dst:123 carrying `payload`; the
// kernel fills in the IP checksum, a zero UDP checksum means none.
std::vector<unsigned char> forged(const std::string &src, const std::string &dst,
                                  const std::vector<unsigned char> &payload, uint16_t port = 4000)
{
    std::vector<unsigned char> b(sizeof(struct iphdr) + sizeof(struct udphdr) + payload.size(), 0);
    auto *ip = reinterpret_cast<struct iphdr *>(b.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(b.size()));
    inet_pton(AF_INET, src.c_str(), &ip->saddr);
    inet_pton(AF_INET, dst.c_str(), &ip->daddr);
    auto *udp = reinterpret_cast<struct udphdr *>(b.data() + sizeof(struct iphdr));
    udp->source = htons(port);
    udp->dest = htons(123);
    udp->len = htons(static_cast<uint16_t>(sizeof(struct udphdr) + payload.size()));
    memcpy(b.data() + sizeof(struct iphdr) + sizeof(struct udphdr), payload.data(), payload.size());
    return b;
}

bool send_raw(int fd, const std::vector<unsigned char> &packet, const std::string &dst)
{
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                  sizeof(to)) == static_cast<ssize_t>(packet.size());
}

class Ntpv4Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        servers_ = std::make_unique<harness::NtpServers>(std::vector<double> {0.0}, 90);
        horlod_ = std::make_unique<harness::Console>(std::vector<std::string> {
            "-f", harness::write_file("/tmp/hostile.conf",
                                      "ntpv4 0 server " + servers_->address(0) + " poll 1\n")});
        auto end = clk::now() + 30s;
        while (harness::status_clock_state() != UTC_LOCK && clk::now() < end)
            horlod_->daemon().drain(100ms);
        ASSERT_EQ(harness::status_clock_state(), UTC_LOCK) << horlod_->daemon().err();
    }
    void TearDown() override
    {
        horlod_.reset();
        servers_.reset();
    }

    // Polls the server answered within `d`, while `during` runs now and then.
    unsigned long polls_within(std::chrono::milliseconds d, const std::function<void()> &during = [] {})
    {
        unsigned long before = servers_->answered(0);
        auto end = clk::now() + d;
        while (clk::now() < end) {
            during();
            horlod_->daemon().drain(50ms);
        }
        return servers_->answered(0) - before;
    }
    const harness::PeerNet &net() { return servers_->net(); }

    std::unique_ptr<harness::NtpServers> servers_;
    std::unique_ptr<harness::Console> horlod_;
};

// Senders at full speed, one thread and address each.
class Flood {
public:
    Flood(const harness::PeerNet &net, const std::vector<std::string> &from, const std::string &to)
    {
        for (const std::string &addr : from) {
            int fd = net.udp_socket(0, addr);
            threads_.emplace_back([this, fd, to] { run(fd, to); });
        }
    }
    ~Flood()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
    }
    unsigned long sent() const { return sent_; }

private:
    void run(int fd, const std::string &to)
    {
        constexpr int N = 64;
        std::vector<unsigned char> req = client_request();
        struct sockaddr_in dst {};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(123);
        inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
        struct iovec iov[N];
        struct mmsghdr msg[N] = {};
        for (int i = 0; i < N; i++) {
            iov[i] = {req.data(), req.size()};
            msg[i].msg_hdr.msg_name = &dst;
            msg[i].msg_hdr.msg_namelen = sizeof(dst);
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
        }
        // Bounded by the test's stop and by a minute, whichever comes first.
        auto end = clk::now() + 60s;
        while (!stop_ && clk::now() < end) {
            int n = sendmmsg(fd, msg, N, 0);
            if (n > 0)
                sent_ += static_cast<unsigned long>(n);
        }
        close(fd);
    }
    std::atomic<bool> stop_ {false};
    std::atomic<unsigned long> sent_ {0};
    std::vector<std::thread> threads_;
};

TEST_F(Ntpv4Hostile, AFloodAtFullSpeedLeavesPollsAndConsoleOnSchedule)
{
    std::vector<std::string> from;
    for (size_t i = 1; i <= 3; i++) {
        net().add_address(i);
        from.push_back(harness::PeerNet::peer_address(i));
    }
    Flood flood(net(), from, harness::OWN_ADDR);
    std::this_thread::sleep_for(300ms);
    std::vector<long long> took; // ms per console command
    unsigned long polls = polls_within(3000ms, [&] {
        auto t0 = clk::now();
        std::string a = horlod_->cmd("show ntpv4 0", 2s);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count());
        EXPECT_NE(a.find("partners (of 10000 max)"), std::string::npos) << "no answer in 2 s";
    });
    std::sort(took.begin(), took.end());
    size_t quick = static_cast<size_t>(std::count_if(took.begin(), took.end(), [](long long ms) { return ms <= 100; }));
    printf("%lu requests sent, %lu polls answered in 3 s, %zu console commands, %zu of them "
           "within 100 ms, the slowest in %lld ms\n", flood.sent(), polls, took.size(), quick,
           took.empty() ? 0LL : took.back());
    EXPECT_GT(flood.sent(), 100000u) << "a flood";
    EXPECT_GE(polls, 2u) << "polls once a second";
    // Within 100 ms, but for the odd one that a busy machine (not the
    // daemon's loop) holds up: the loop that read until the flood ended
    // answered one command in 300 ms at best.
    EXPECT_GE(quick * 10, took.size() * 9) << "console answers within 100 ms";
}

TEST_F(Ntpv4Hostile, ADatagramForgedWithTheServersAddressRedirectsNoPoll)
{
    // On another interface (lo) than the server's, from the server's
    // address: replies to it may go back that way, polls may not.
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << strerror(errno);
    std::vector<unsigned char> any = client_request();
    any[0] = 0x24; // a reply, as if from the server
    ASSERT_TRUE(send_raw(raw, forged(servers_->address(0), "127.0.0.1", any, 123), "127.0.0.1"));
    close(raw);
    EXPECT_GE(polls_within(3000ms), 2u) << horlod_->daemon().err();
    std::string show = horlod_->cmd("show ntpv4 0");
    EXPECT_NE(show.find("NAME 192.0.2.2\n192.0.2.2:123 "), std::string::npos) << show;
}

TEST_F(Ntpv4Hostile, AnswersWaitingForAbsentNeighboursStopNoPollAndNoClient)
{
    // 1000 requests a second for 3 s, from absent addresses of the link in
    // turn: every answer waits for a link address that never comes.
    int raw = net().raw_socket();
    std::vector<unsigned char> req = client_request();
    int forged_sent = 0;
    size_t seen = horlod_->mark();
    auto next = clk::now();
    unsigned long polls = polls_within(3000ms, [&] {
        for (; clk::now() > next; next += 10ms)
            for (int k = 0; k < 10; k++, forged_sent++) {
                std::string src = "192.0.2." + std::to_string(20 + forged_sent % 200);
                send_raw(raw, forged(src, harness::OWN_ADDR, req), harness::OWN_ADDR);
            }
    });
    close(raw);
    int client = net().udp_socket();
    harness::NtpAnswer a = harness::ntp_query(client, harness::OWN_ADDR);
    close(client);
    std::string err = horlod_->daemon().err().substr(seen);
    printf("%d forged requests, %lu polls answered in 3 s, %zu sendmsg warnings\n", forged_sent,
           polls, harness::count(err, "sendmsg()"));
    EXPECT_GT(forged_sent, 2500);
    EXPECT_GE(polls, 2u);
    EXPECT_EQ(a.bytes.size(), 48u) << "a real client is answered";
    EXPECT_LE(harness::count(err, "sendmsg()"), 10u) << "no warning per packet";
}

// Requests forged with a broadcast source address: every answer is refused
// by the kernel ("Permission denied"), and the log gets a burst of that,
// not a line per forged packet.
TEST_F(Ntpv4Hostile, RequestsFromABroadcastAddressDoNotFloodTheLog)
{
    constexpr int FORGED = 300;
    // Forged requests are answered once the daemon serves at all.
    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    harness::NtpAnswer a;
    for (auto end = clk::now() + 20s; a.bytes.empty() && clk::now() < end;)
        a = harness::ntp_query(client, "127.0.0.1", 500ms);
    close(client);
    ASSERT_EQ(a.bytes.size(), 48u) << "the daemon never served";

    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << strerror(errno);
    std::vector<unsigned char> req = client_request();
    size_t seen = horlod_->mark();
    for (int i = 0; i < FORGED; i++)
        ASSERT_TRUE(send_raw(raw, forged("127.255.255.255", "127.0.0.1", req), "127.0.0.1"));
    close(raw);
    EXPECT_GE(polls_within(1500ms), 1u) << "polls go on";
    std::string err = horlod_->daemon().err().substr(seen);
    EXPECT_GE(harness::count(err, "Permission denied"), 1u) << "the refusal is told: " << err;
    EXPECT_LE(harness::count(err, "sendmsg()"), 3u) << err;
}

TEST_F(Ntpv4Hostile, AFloodFrom20000AddressesLeavesRateLimitedWellBehavedClientsServed)
{
    horlod_->cmd("ntpv4 0 ratelimit");
    std::atomic<bool> stop {false};
    std::atomic<unsigned long> sent {0};
    auto flood = [&](uint32_t first) {
        int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        std::vector<unsigned char> req = client_request();
        auto end = clk::now() + 30s; // bounded also should the test die
        for (uint32_t i = first; !stop && clk::now() < end; i++) {
            struct in_addr a = {htonl(0x7f030000 + i % 20000)}; // 127.3.0.0 and up, on lo
            char src[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, src, sizeof(src));
            if (send_raw(raw, forged(src, "127.0.0.1", req), "127.0.0.1"))
                sent++;
        }
        close(raw);
    };
    std::thread a(flood, 0);
    std::this_thread::sleep_for(300ms);
    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in me {};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000009);
    ASSERT_EQ(bind(client, reinterpret_cast<struct sockaddr *>(&me), sizeof(me)), 0);
    int asked = 0, answered = 0, kissed = 0;
    for (auto end = clk::now() + 4s; clk::now() < end; asked++) {
        harness::NtpAnswer r = harness::ntp_query(client, "127.0.0.1", 500ms);
        if (!r.bytes.empty())
            answered++;
        if (!r.bytes.empty() && r.bytes[1] == 0)
            kissed++;
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    a.join();
    close(client);
    std::string show = horlod_->cmd("show ntpv4 0");
    printf("%lu forged requests from 20000 addresses, the client answered %d of %d times, %d "
           "of them a kiss\n", sent.load(), answered, asked, kissed);

    EXPECT_GT(sent.load(), 100000u);
    EXPECT_NE(show.find("10000 partners (of 10000 max)"), std::string::npos) << "the table went round";
    // What the daemon cannot read in time the kernel drops, the client's
    // requests as any others; none that it reads is refused.
    EXPECT_GE(answered, 1) << "a client asking now and then keeps getting answers";
    EXPECT_EQ(kissed, 0) << "and is never told to slow down";
}

} // namespace
