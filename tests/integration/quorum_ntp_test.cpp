// End to end: horlod polls three NTP servers, one of them a second off,
// and follows the quorum selector of horlo.quorum, which never chooses the
// odd one; shmview reads the sources from the daemon's status file.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "netpeer.h"
#include "ntpservers.h"
#include "program.h"
#include "source.h"

namespace {

using namespace std::chrono_literals;

struct Decision {
    std::string weight, selected, voted_out;
};

// The selector's decisions on the "quorum" log handle.
std::vector<Decision> decisions(const std::string &err)
{
    static const std::regex line(
        "quorum: majority ([0-9.]+) of ([0-9.]+) votes at [-0-9.]+, selected (\\S+), voted out: ([^\\n]*)");
    std::vector<Decision> out;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            out.push_back({std::string(m[1]) + " of " + std::string(m[2]), m[3], m[4]});
    }
    return out;
}

TEST(QuorumNtp, TheServerASecondOffIsNeverSelected)
{
    harness::enter_namespaces();
    harness::NtpServers servers({0.0, 1.0, 0.0});
    const std::string odd = servers.address(1);
    const std::set<std::string> good = {servers.address(0), servers.address(2)};

    std::string conf = "load " + std::string(HORLO_QUORUM_PATH) + "\n";
    conf += "msg enable stderr debug quorum\n";
    // The odd one carries the most weight, so the built-in selector would
    // follow it; together the other two still outweigh it.
    for (size_t i = 0; i < 3; i++)
        conf += "ntpv4 0 server " + servers.address(i) + " poll 1" + (i == 1 ? " votes 1.5\n" : "\n");
    harness::Daemon d({"-d", "-f", harness::write_file("/tmp/quorum.conf", conf)});

    // Wait until all three have voted, then watch a dozen decisions.
    d.wait_stderr("of 3.5 votes", 30s);
    const size_t from = d.err().rfind("quorum: ", d.err().find("of 3.5 votes"));
    for (int i = 0; i < 60; i++) {
        if (decisions(d.err().substr(from)).size() >= 12)
            break;
        d.drain(250ms);
    }
    const std::vector<Decision> seen = decisions(d.err().substr(from));
    ASSERT_GE(seen.size(), 12u) << d.err();
    for (const Decision &x : seen) {
        EXPECT_EQ(x.weight, "2 of 3.5");
        EXPECT_NE(x.selected, odd);
        EXPECT_EQ(good.count(x.selected), 1u) << x.selected;
        EXPECT_EQ(x.voted_out, odd);
    }
    EXPECT_EQ(d.err().find("selected " + odd), std::string::npos) << d.err();

    // Following a good server the clock state machine locks (the built-in
    // selector, following the odd one, would step and start over).
    int state = 0;
    for (int i = 0; i < 80 && (state = harness::status_clock_state()) != UTC_LOCK; i++)
        d.drain(250ms);
    EXPECT_EQ(state, UTC_LOCK);

    // The operator's view: a good server is selected, and shmview shows all
    // three sources from the status file.
    d.send("source\n");
    d.wait_stderr(" SELECTED\n", 10s);
    const std::string listing = d.wait_stderr("Source " + odd + ": votes 1.500000 flags <UTC>", 10s);
    EXPECT_EQ(listing.find("Source " + odd + ": votes 1.500000 flags <UTC> los 0/3 update 1 SELECTED"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("Source " + odd + ": votes 1.500000 flags <UTC>"), std::string::npos)
        << listing;
    harness::ProgramResult r = harness::run_program({SHMVIEW_PATH, "/tmp/horlo.shmem"}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < 3; i++)
        EXPECT_NE(r.out.find("/tmp/horlo.shmem Source name: " + servers.address(i) + " "),
                  std::string::npos)
            << r.out;
}

} // namespace
