// Which servers horlod follows and how it heeds a kiss-o'-death, against
// the harness's test servers, which answer what no real server would: not
// synchronised, stratum 0, 15 and 16, the kiss codes RATE, DENY and RSTR.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "ntpservers.h"

namespace {

using namespace std::chrono_literals;

// One row per test server. Its index in the table is also its index in NtpServers and the offset
// of its peer address, so the rows' order is part of the checks below.
struct Server {
    const char *what;
    harness::ServerHeader header;
    // Searched for after "flags " in the source's own line, angle brackets included.
    const char *state; // of its source after a few polls
};

TEST(Ntpv4Follow, OnlySynchronisedServersAreFollowedAndKissesAreHeeded)
{
    harness::enter_namespaces();
    const std::vector<Server> table = {
        {"synchronised", {0, 1, "TEST"}, "<UTC>"},
        {"not synchronised", {3, 1, "TEST"}, "<invalid>"},
        {"stratum 0, INIT", {3, 0, "INIT"}, "<invalid>"},
        {"stratum 15", {0, 15, "TEST"}, "<UTC>"},
        {"stratum 16", {0, 16, "TEST"}, "<invalid>"},
        {"kiss RATE", {3, 0, "RATE"}, "<invalid>"},
        {"kiss DENY", {3, 0, "DENY"}, "<invalid>"},
        {"kiss RSTR", {3, 0, "RSTR"}, "<invalid>"},
    };
    std::vector<harness::ServerHeader> headers;
    std::string config;
    // Votes fall with the row, from 8 for the first to 1 for the last. Of the two servers that may
    // be followed, the synchronised one thus has 8 against 5 for stratum 15, and the lock checked
    // at the end has a clear favourite.
    for (size_t i = 0; i < table.size(); i++) {
        headers.push_back(table[i].header);
        config += "ntpv4 0 server " + harness::PeerNet::peer_address(i) + " poll 1 votes " +
                  std::to_string(table.size() - i) + "\n";
    }
    harness::NtpServers servers(std::vector<double>(table.size(), 0.0), 60, headers);
    harness::Console horlod({"-f", harness::write_file("/tmp/follow.conf", config)});
    // The answer counts below depend on this window: at poll 1 a server that is followed gets
    // about six polls, one that sent DENY or RSTR a single one.
    horlod.daemon().drain(6s);

    std::string src = horlod.cmd("source");
    for (size_t i = 0; i < table.size(); i++) {
        std::string line = "Source " + servers.address(i) + ": votes";
        size_t at = src.find(line);
        ASSERT_NE(at, std::string::npos) << table[i].what << "\n" << src;
        // Cut to this source's line, or the flags of a later source could satisfy the check.
        std::string rest = src.substr(at, src.find('\n', at) - at);
        EXPECT_NE(rest.find(std::string("flags ") + table[i].state), std::string::npos)
            << table[i].what << ": " << rest;
        if (std::string(table[i].what) == "kiss RATE") {
            EXPECT_EQ(rest.find("update 1"), std::string::npos) << "polls less often: " << rest;
        }
    }
    // Every second, but the kisses: the RATE server at 1, 2, 4 s, the
    // others once.
    EXPECT_GE(servers.answered(0), 5u);
    // Index 5 is the RATE row. Polls at 1, 2 and 4 s make three, and the limit of 4 leaves room
    // for one more.
    EXPECT_LE(servers.answered(5), 4u);
    EXPECT_EQ(servers.answered(6), 1u);
    EXPECT_EQ(servers.answered(7), 1u);
    const std::string &err = horlod.daemon().err();
    EXPECT_NE(err.find(servers.address(5) + " asks for fewer polls (RATE), polling every 2 s"),
              std::string::npos) << err;
    EXPECT_NE(err.find(servers.address(6) + " refuses us (DENY), no more polls"), std::string::npos);
    EXPECT_NE(err.find(servers.address(7) + " refuses us (RSTR), no more polls"), std::string::npos);
    std::string show = horlod.cmd("source");
    EXPECT_NE(show.find("Source " + servers.address(0) + ":"), std::string::npos);
    EXPECT_EQ(harness::status_clock_state(), 6) << "locked to the synchronised server";
}

} // namespace
