// horlod's NTP over IPv6 with real peers: ntpdig and chronyd -Q asking it
// at [::1], and horlod following chronyd -x across a veth pair that has
// only IPv6 addresses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "console.h"
#include "harness.h"
#include "netpeer.h"
#include "ntpservers.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

constexpr int UTC_LOCK = 6;
constexpr const char *IP = "/usr/sbin/ip";
const std::string DIR = "/tmp/ntpv4-ipv6";

// Tests the condition before the deadline, so it is tried at least once and once more after the
// last drain. The result is false only when it still fails past the limit.
bool eventually(harness::Console &c, const std::function<bool()> &done,
                std::chrono::milliseconds limit = 30s)
{
    auto end = clk::now() + limit;
    while (!done()) {
        if (clk::now() > end)
            return false;
        // The pause between two tries also reads the daemon's output, so that it does not pile up
        // during a long wait.
        c.daemon().drain(100ms);
    }
    return true;
}

// An empty result means that the program was not found; the test asserts on that before running
// it.
std::string chronyd() { return harness::peer_program("chrony", "usr/sbin/chronyd"); }

TEST(Ntpv4Ipv6, NtpdigAndChronydAskAtTheLoopbackAddress)
{
    harness::enter_namespaces();
    mkdir(DIR.c_str(), 0777);
    harness::NtpServers upstream({0.0}, 60);
    harness::Console horlod({"-f", harness::write_file(DIR + "/horlod.conf",
                                                       "ntpv4 0 server " + upstream.address(0) + " poll 1\n")});
    ASSERT_TRUE(eventually(horlod, [] { return harness::status_clock_state() == UTC_LOCK; }))
        << horlod.daemon().err();

    harness::ProgramResult dig;
    // Asks up to 20 times, as a daemon that has just locked may not answer the first request. The
    // loop ends at the first answer with stratum 2, and the last run's output is kept for the
    // check.
    for (int i = 0; i < 20 && dig.out.find("::1 s2 no-leap") == std::string::npos; i++)
        dig = harness::run_program({"/usr/bin/ntpdig", "-t", "1", "::1"}, 10s);
    EXPECT_NE(dig.out.find("::1 s2 no-leap"), std::string::npos) << dig.out << dig.err;

    ASSERT_FALSE(chronyd().empty()) << "chronyd is unpacked by scripts/setup-tests.sh";
    // The command port and command socket are off and the pid file lies in the test's directory,
    // so this chronyd depends on nothing at its default paths.
    std::string conf = harness::write_file(DIR + "/chrony-q.conf", "server ::1 iburst maxsamples 1\n"
                                                                   "cmdport 0\n"
                                                                   "bindcmdaddress /\n"
                                                                   "pidfile " + DIR + "/chrony-q.pid\n");
    // -Q: measure and print the offset, never set the clock.
    harness::ProgramResult q = harness::run_program({chronyd(), "-Q", "-u", "root", "-f", conf}, 20s);
    // Both streams are joined, so the check does not depend on which of them chronyd writes its
    // result to.
    std::string said = q.out + q.err;
    EXPECT_NE(said.find("System clock wrong by"), std::string::npos) << said;

    // The leading newline ties the match to the start of a partner's line, and the brackets keep
    // the address apart from the port that follows.
    std::string show = horlod.cmd("show ntpv4 0 0");
    EXPECT_NE(show.find("\n[::1]:"), std::string::npos) << "the clients, by their IPv6 address: " << show;
}

TEST(Ntpv4Ipv6, FollowsChronydAcrossAnIPv6OnlyLink)
{
    harness::enter_namespaces();
    mkdir(DIR.c_str(), 0777);
    // The mode given to mkdir is cut by the umask, and an existing directory keeps its old one;
    // chmod sets it in both cases.
    chmod(DIR.c_str(), 0777);
    harness::PeerNet net;
    // The IPv4 addresses go from both ends before any daemon starts, so nothing can fall back to
    // them.
    ASSERT_EQ(harness::run_program({IP, "addr", "flush", "dev", "ntp-own"}).status, 0);
    // With nodad the address is usable at once. Otherwise it would stay tentative during duplicate
    // address detection, and a daemon started right after could fail to bind to it.
    ASSERT_EQ(harness::run_program({IP, "addr", "add", "2001:db8::1/64", "dev", "ntp-own", "nodad"}).status, 0);
    ASSERT_EQ(net.run({IP, "addr", "flush", "dev", "ntp-peer"}).status, 0);
    ASSERT_EQ(net.run({IP, "addr", "add", "2001:db8::2/64", "dev", "ntp-peer", "nodad"}).status, 0);
    // Started after the addresses are in place. The 5 is its stratum, which shows up below as
    // "stratum 5" in the source and, one higher, as "s6" in what horlod serves.
    harness::Chronyd chrony(net, DIR, 5);

    harness::Console horlod({"-f", harness::write_file(DIR + "/horlod.conf",
                                                       "ntpv4 0 server 2001:db8::2 poll 1\n")});
    ASSERT_TRUE(eventually(horlod, [] { return harness::status_clock_state() == UTC_LOCK; }))
        << horlod.cmd("source x") << horlod.daemon().err() << harness::read_file(DIR + "/chronyd.log");
    std::string src = horlod.cmd("source x");
    EXPECT_NE(src.find("Source 2001:db8::2: votes 1.000000 flags <UTC>"), std::string::npos) << src;
    EXPECT_NE(src.find("stratum 5 "), std::string::npos) << src;
    // A refid holds four bytes, too few for an IPv6 address, so the first four of the digest stand
    // for it.
    EXPECT_NE(src.find("refid [2d 47 fd 05]"), std::string::npos) << "MD5 of the address: " << src;

    // And serves the other side of the link over IPv6.
    harness::ProgramResult dig;
    for (int i = 0; i < 20 && dig.out.find("2001:db8::1 s6 no-leap") == std::string::npos; i++)
        dig = net.run({"/usr/bin/ntpdig", "-t", "1", "2001:db8::1"});
    EXPECT_NE(dig.out.find("2001:db8::1 s6 no-leap"), std::string::npos) << dig.out << dig.err;
    std::string show = horlod.cmd("show ntpv4 0");
    EXPECT_NE(show.find("NAME 2001:db8::2\n[2001:db8::2]:123 "), std::string::npos) << show;
}

} // namespace
