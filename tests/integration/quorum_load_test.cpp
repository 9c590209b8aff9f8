// horlo.quorum in a running horlod: loaded from its terminal, as often as
// asked, and reporting its decisions on the "quorum" log handle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

TEST(QuorumLoad, LoadsTwiceAndIsListedTwice)
{
    harness::enter_namespaces();
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ", 20s);
    const std::string path = HORLO_QUORUM_PATH;
    d.send("load " + path + "\nload " + path + "\nshow load\n");
    std::string err = d.wait_stderr("load " + path + "\nload " + path + "\n0> ", 20s);
    EXPECT_EQ(err.find("load failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
    EXPECT_NE(err.find("load " + path + "\nload " + path + "\n0> "), std::string::npos) << err;

    // Without sources nobody votes and nothing is selected.
    d.send("msg enable stderr debug quorum\n");
    err = d.wait_stderr("quorum: no majority, best 0 of 0 votes\n", 20s);
    EXPECT_NE(err.find("quorum: no majority, best 0 of 0 votes\n"), std::string::npos) << err;
}

} // namespace
