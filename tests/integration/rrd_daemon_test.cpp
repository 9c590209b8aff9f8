// Data recording in the real horlod: the resource-usage report as a remote
// RRD update, and lookup failures of the recording commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "harness.h"
#include "udpcollector.h"

namespace {

std::string host_prefix()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name) + "/";
}

class RrdDaemon : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }
};

TEST_F(RrdDaemon, ResourceReportArrivesWithTheHostNamePrefix)
{
    harness::UdpCollector c;
    harness::Daemon d({"-d"});
    const std::string port = std::to_string(c.port());
    // Resolve the destination first, so that the report sent at once when
    // the timer starts has somewhere to go.
    d.send("rrrd host 127.0.0.1 port " + port + "\n");
    std::string err = d.wait_stderr("Resolved(127.0.0.1, " + port + ", 2, 2, 2): Error 0\n");
    ASSERT_NE(err.find("Resolved(127.0.0.1, " + port), std::string::npos) << err;
    d.send("rrrd resource 1\n");
    std::string got = c.receive(5000);
    const std::string head =
        "00 " + host_prefix() +
        "rusage brk:sbrk:utime:stime:maxrss:ixrss:idrss:isrss:minflt:majflt:nswap:"
        "inblock:oublock:msgsnd:msgrcv:nsignals:nvcsw:nivcsw N:";
    ASSERT_EQ(got.compare(0, head.size(), head), 0) << got;
    std::string values = got.substr(head.size());
    EXPECT_EQ(std::count(values.begin(), values.end(), ':'), 17) << got;
    EXPECT_EQ(values.find_first_not_of("0123456789:."), std::string::npos) << got;
    EXPECT_EQ(std::count(values.begin(), values.end(), '.'), 2) << got;
}

TEST_F(RrdDaemon, CommandMessagesOnTheTerminal)
{
    harness::Daemon d({"-d"});
    d.send("record\nrecord 127.0.0.1 no-such-service\nshow rrrd x\n");
    std::string err = d.wait_stderr("rrrd host (null) port 4444 prefix " + host_prefix() + "\n");
    EXPECT_NE(err.find("need dst-host argument\n"), std::string::npos) << err;
    err = d.wait_stderr("failed to resolve address for record (");
    EXPECT_NE(err.find("failed to resolve address for record (-8 Servname not supported for "
                       "ai_socktype)\n"),
              std::string::npos)
        << err;
}

} // namespace
