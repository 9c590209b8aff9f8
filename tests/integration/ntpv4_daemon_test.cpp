// The NTPv4 module of a running horlod on its own: a flood from more
// distinct client addresses than the partner table holds, and the plug-in
// copy horlo.ntpv4 loaded beside the built-in one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "console.h"
#include "harness.h"

namespace {

// The column header of a partner listing.
const std::string PARTNER_HEADER =
    "address:port          LI V M St Po Pre L delay     D disp      I refid    "
    "reference            originate            receive              "
    "transmit             arrival                 arrival-xmt\n";

using namespace std::chrono_literals;

constexpr uint32_t FIRST_CLIENT = 0x7f010000; // 127.1.0.0 and up, all on lo
constexpr int SLOTS = 10000;

std::string dotted(uint32_t a)
{
    struct in_addr in = {htonl(a)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof(text));
}

// Datagrams waiting in the receive queue of UDP port 123 of this namespace.
long ntp_queue()
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, st, queues;
        w >> sl >> local >> remote >> st >> queues;
        if (local == "00000000:007B")
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Receive-buffer drops of UDP in this namespace so far.
long udp_drops()
{
    std::ifstream f("/proc/net/snmp");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stol(value);
    }
    return -1;
}

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// One client request from each address of [first, first + n), paced so that
// the daemon's receive queue never overflows.
void flood(uint32_t first, int n)
{
    unsigned char req[48] = {0x23};
    req[47] = 1;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(123);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(first + static_cast<uint32_t>(i));
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)), 0);
        ASSERT_EQ(sendto(fd, req, sizeof(req), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)), 48);
        close(fd);
        if (i % 100 == 99)
            for (int w = 0; w < 2000 && ntp_queue() > 0; w++)
                std::this_thread::sleep_for(1ms);
    }
    for (int w = 0; w < 2000 && ntp_queue() > 0; w++)
        std::this_thread::sleep_for(1ms);
}

// The generation and address of every partner slot in the status file.
struct Slots {
    std::vector<uint32_t> generation, ip;
};
Slots read_slots()
{
    std::string f = harness::read_file("/tmp/horlo.shmem");
    Slots s;
    for (size_t off = 0; off + 20 <= f.size();) {
        uint32_t tag, length;
        memcpy(&tag, f.data() + off, 4);
        memcpy(&length, f.data() + off + 4, 4);
        if (length < 20)
            break;
        if (tag == 0x50415254u && off + length <= f.size()) {
            for (size_t i = 0; i < SLOTS; i++) {
                uint32_t g, a;
                memcpy(&g, f.data() + off + 20 + 216 * i, 4);
                memcpy(&a, f.data() + off + 20 + 216 * i + 24, 4);
                s.generation.push_back(g);
                s.ip.push_back(a);
            }
            break;
        }
        off += length;
    }
    return s;
}

TEST(Ntpv4Daemon, FloodOfDistinctClientsRecyclesTheTableInPlace)
{
    harness::enter_namespaces();
    harness::Console horlod;
    long drops = udp_drops();
    flood(FIRST_CLIENT, SLOTS);
    EXPECT_NE(horlod.cmd("show ntpv4 0").find("10000 partners (of 10000 max)\n"), std::string::npos);
    long rss_full = rss_kb(horlod.daemon().pid());

    flood(FIRST_CLIENT + SLOTS, SLOTS);
    EXPECT_EQ(udp_drops(), drops) << "every request reached the daemon";
    std::string oldest = horlod.cmd("show ntpv4 0 1");
    EXPECT_NE(oldest.find("10000 partners (of 10000 max)\n" + PARTNER_HEADER + "ANON (1)\n" + dotted(FIRST_CLIENT + SLOTS) + ":"),
              std::string::npos)
        << oldest;
    long rss_after = rss_kb(horlod.daemon().pid());
    printf("VmRSS %ld kB with the table full, %ld kB after recycling it\n", rss_full, rss_after);
    if (!harness::SANITIZED) {
        EXPECT_LT(rss_after - rss_full, 256) << "kB grown while recycling " << SLOTS << " slots";
    }

    Slots s = read_slots();
    ASSERT_EQ(s.generation.size(), static_cast<size_t>(SLOTS));
    for (size_t i = 0; i < s.generation.size(); i++) {
        ASSERT_EQ(s.generation[i], 3u) << "slot " << i << " taken, released, taken again";
        ASSERT_EQ(s.ip[i], FIRST_CLIENT + SLOTS + i) << "slot " << i;
    }
}

TEST(Ntpv4Daemon, PluginCopyLoadsBesideTheBuiltInModule)
{
    harness::enter_namespaces();
    harness::Console horlod;
    // A server of the built-in copy, resolved and polled from its socket.
    horlod.cmd("ntpv4 0 server 127.0.0.3");
    std::string builtin;
    for (int i = 0; i < 100 && builtin.find("NAME 127.0.0.3\n127.0.0.3:123 ") == std::string::npos; i++) {
        std::this_thread::sleep_for(20ms);
        builtin = horlod.cmd("show ntpv4 0");
    }
    ASSERT_NE(builtin.find("NAME 127.0.0.3\n127.0.0.3:123 "), std::string::npos) << builtin;

    std::string plugin = harness::build_dir() + "/horlo.ntpv4";
    // The copy's server counters get a chunk of their own.
    const std::string loaded = horlod.cmd("load " + plugin);
    ASSERT_EQ(loaded.rfind("SHMEM tag 4e545053 len 112 at ", 0), 0u) << loaded;
    EXPECT_EQ(loaded.substr(loaded.find('\n') + 1),
              "horlod: bind() failed, no network service.: Address already in use\n")
        << "the built-in instance 0 holds the port";
    EXPECT_EQ(horlod.cmd("show load"), "load " + plugin + "\n");
    // Its commands shadow the built-in ones, and its table is its own.
    EXPECT_EQ(horlod.cmd("show ntpv4 0"), "0 partners (of 10000 max)\n");
    // Loading the same copy again is refused by its own flag.
    std::string again = horlod.cmd("load " + plugin);
    EXPECT_EQ(again.find("horlod: ntpv4 module already loaded\n"), 0u) << again;
    EXPECT_EQ(horlod.cmd("show load"), "load " + plugin + "\n");
}

} // namespace
