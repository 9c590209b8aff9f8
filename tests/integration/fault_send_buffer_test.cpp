// A full UDP send buffer: the records of a receiver's serial traffic go to
// a collector over a loopback interface slowed to a trickle (a token-bucket
// queue in the test's own network namespace), so the record socket's
// buffer fills.  Each record that does not fit is dropped with its warning;
// the daemon neither blocks nor ends, and records flow again once the link
// is fast again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "console.h"
#include "harness.h"
#include "program.h"
#include "udpcollector.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *TC = "/usr/sbin/tc";

// The far end of a serial line: the test writes what a receiver would.
struct SerialLine {
    int master = -1;
    std::string path;
    SerialLine()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
    }
    ~SerialLine()
    {
        if (master >= 0)
            close(master);
    }
    // Writes `lines` lines of noise, as fast as the reader takes them.
    void noise(int lines, std::chrono::milliseconds limit = 10s)
    {
        std::string text;
        for (int i = 0; i < lines; i++)
            text += "noise!\n";
        size_t done = 0;
        auto end = std::chrono::steady_clock::now() + limit;
        while (done < text.size() && std::chrono::steady_clock::now() < end) {
            ssize_t n = write(master, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            struct pollfd p = {master, POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }
};

bool tc(std::vector<std::string> args)
{
    args.insert(args.begin(), TC);
    return harness::run_program(args).status == 0;
}

// The first record datagram with the identifier, within the wait.
bool record_arrives(harness::UdpCollector &c, const std::string &id, std::chrono::milliseconds wait)
{
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        std::string d = c.receive(100);
        if (d.size() >= 12 && d.compare(4, id.size(), id) == 0)
            return true;
    }
    return false;
}

TEST(FaultSendBuffer, RecordsThatDoNotFitAreDroppedWithAWarningAndTheDaemonServesOn)
{
    harness::enter_namespaces();
    // A trickle with a deep queue: the datagrams wait in the queue, charged
    // to the socket that sent them, until its buffer is full.
    ASSERT_TRUE(tc({"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8kbit", "burst", "1600",
                    "limit", "100000000"}));
    harness::UdpCollector collector;
    SerialLine line;
    ASSERT_FALSE(line.path.empty());
    harness::Console console;
    console.cmd("record 127.0.0.1 " + std::to_string(collector.port()));
    console.daemon().drain(300ms);
    std::string a = console.cmd("m12 0 serial " + line.path);
    ASSERT_EQ(a.find("open("), std::string::npos) << a;

    size_t from = console.mark();
    line.noise(4000);
    const std::string dropped = std::string("horlod: sendmsg (");
    EXPECT_TRUE(console.said(dropped, from));
    EXPECT_TRUE(console.said(strerror(EAGAIN), from));
    EXPECT_NE(console.cmd("show telnet").find("Telnet server on port 123 is"), std::string::npos);
    EXPECT_TRUE(console.running());

    // The link is fast again: once the queue has gone out, records arrive.
    ASSERT_TRUE(tc({"qdisc", "del", "dev", "lo", "root"}));
    for (int i = 0; i < 10000 && !collector.quiet(); i++)
        ;
    line.noise(20);
    EXPECT_TRUE(record_arrives(collector, "M12_DISC", 5s));
    EXPECT_TRUE(console.running());
}

} // namespace
