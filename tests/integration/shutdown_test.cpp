// The daemon's orderly end: SIGTERM (systemd's stop), SIGINT and the end of
// the -d terminal's input finish every part.  A daemon that holds something
// of each kind -- a telnet listener and session, an NTP server being polled,
// record and remote-RRD sockets, the resource report, DCF77 and M12
// instances with their pulse inputs and serial port, the quorum selector
// and a plug-in copy of a module -- ends with status 0 and "We're done...",
// which it only reaches once no timer and no watch is left.  In the
// sanitizer build the leak check runs at that exit and fails it on any
// block still held.
#include <gtest/gtest.h>

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
    }
    void TearDown() override
    {
        if (master_ >= 0)
            close(master_);
    }

    std::string config() const
    {
        const std::string build = harness::build_dir();
        // A pulse a second for longer than the daemon runs: its end would
        // end the daemon.
        std::string pulses;
        for (int i = 1; i <= 600; i++)
            pulses += std::to_string(1700000000 + i) + " .0 " + std::to_string(i) + " " +
                      std::to_string(1700000000 + i) + " .100000000 " + std::to_string(i) + "\n";
        harness::write_file("/tmp/pulses", pulses);
        return harness::write_file(
            "/tmp/shutdown.conf",
            "telnet 127.0.0.1\n"
            "ntpv4 0 server 127.0.0.1 poll 16\n"
            "record 127.0.0.1 6778\n"
            "rrrd host 127.0.0.1 resource on\n"
            "dcf77 0 pps simulate /tmp/pulses\n"
            "m12 0 serial " + std::string(ptsname(master_)) + "\n"
            "m12 0 pps simulate /tmp/pulses\n"
            "load " + build + "/horlo.quorum\n"
            "load " + build + "/horlo.dcf77\n"
            "dcf77 1 pps simulate /tmp/pulses\n"
            "show load\n");
    }

    int master_ = -1;
};

enum class End { TERM, INT, END_OF_INPUT };

TEST_F(Shutdown, EveryPartIsFinishedAndTheDaemonExitsZero)
{
    for (End end : {End::TERM, End::INT, End::END_OF_INPUT}) {
        SCOPED_TRACE(static_cast<int>(end));
        harness::Daemon d({"-d", "-f", config()});
        d.wait_stderr("horlo.dcf77\n", 10s);
        ASSERT_NE(d.err().find("load " + harness::build_dir() + "/horlo.dcf77\n"),
                  std::string::npos)
            << d.err();
        // The console listens once its address is resolved.
        int session = -1;
        for (int i = 0; i < 50 && session < 0; i++) {
            d.drain(100ms);
            session = harness::tcp_connect("127.0.0.1", 123);
        }
        ASSERT_GE(session, 0) << d.err();
        harness::read_until(session, "> ");
        // A few selection ticks, polls and resolutions.
        d.drain(1500ms);

        switch (end) {
        case End::TERM: kill(d.pid(), SIGTERM); break;
        case End::INT: kill(d.pid(), SIGINT); break;
        case End::END_OF_INPUT: d.close_stdin(); break;
        }
        const int st = d.wait_exit(20s);
        ASSERT_NE(st, -1) << "still running\n" << d.err();
        ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << d.err();
        EXPECT_EQ(WEXITSTATUS(st), 0) << d.err();
        EXPECT_NE(d.err().find("We're done...\n"), std::string::npos) << d.err();
        EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
        // The session was ended by the daemon, not left to the exit.
        EXPECT_NE(d.err().find("Closing fd"), std::string::npos) << d.err();
        close(session);
    }
}

} // namespace
