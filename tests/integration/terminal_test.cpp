// The terminal of horlod -d: a pseudo-terminal on standard input, output and
// error, as a shell leaves them, read slowly or not at all, and given back
// in the state it was found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

// horlod -D -d with all three standard descriptors on one pseudo-terminal.
// The test keeps the slave side open: it shares the open file description
// with the daemon's descriptors, as the shell does.
class TerminalDaemon {
public:
    explicit TerminalDaemon(std::vector<std::string> args = {})
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0)
            return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0)
            return;
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> argv{harness::horlod_path(), "-D", "-d"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            for (int fd = 0; fd < 3; fd++)
                dup2(slave_, fd);
            harness::exec_argv(argv);
        }
    }
    ~TerminalDaemon()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }
    bool started() const { return pid_ > 0; }
    int slave() const { return slave_; }
    pid_t pid() const { return pid_; }
    void send(const std::string &s) { harness::write_all(master_, s); }
    // Reads until pred holds for all read so far, or the time is up.
    template <class Pred> std::string read_until_true(Pred pred, std::chrono::milliseconds t)
    {
        harness::read_into(master_, got_, t, pred);
        return got_;
    }
    std::string read_until(const std::string &needle, std::chrono::milliseconds t = 10s)
    {
        return read_until_true([&](const std::string &s) { return s.find(needle) != std::string::npos; },
                          t);
    }
    // The wait status, or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds t = 10s)
    {
        auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return st;
            }
            read_until_true([](const std::string &) { return false; }, 20ms);
        }
        return -1;
    }

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string got_;
};

using harness::count;

constexpr const char *LISTING_END = "show                 display information\n";

class Terminal : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }
};

TEST_F(Terminal, PausedReaderGetsEveryListing)
{
    TerminalDaemon d;
    ASSERT_TRUE(d.started());
    d.read_until("0> ");
    constexpr size_t N = 300;
    std::string many;
    for (size_t i = 0; i < N; i++)
        many += "help\n";
    d.send(many);
    std::this_thread::sleep_for(2s);
    std::string got = d.read_until_true(
        [](const std::string &s) { return count(s, LISTING_END) >= N; }, 30s);
    EXPECT_EQ(count(got, LISTING_END), N);
    EXPECT_EQ(got.find("output lost"), std::string::npos);
}

TEST_F(Terminal, OutputPastTheBoundIsDroppedWithAMarkerThenAnswersWhole)
{
    TerminalDaemon d;
    ASSERT_TRUE(d.started());
    d.read_until("0> ");
    // About 1.4 MB of listings against a queue of 1 MiB.
    std::string many;
    for (int i = 0; i < 2000; i++)
        many += "help\n";
    d.send(many);
    // The reader pauses: the queue passes its bound and drops.  Reading
    // then drains it, and the marker follows the last listing that was kept.
    std::this_thread::sleep_for(3s);
    const std::regex marker("horlod: ([0-9]+) bytes of output lost\n");
    std::string got = d.read_until_true(
        [](const std::string &s) { return s.find(" bytes of output lost\n") != std::string::npos; }, 60s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, marker)) << got.size();
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_LT(count(got, LISTING_END), 2000u);
    // Once drained, the terminal answers whole again.  A reader held up by
    // a busy machine may cost a second episode, each with its own marker.
    d.send("show telnet\n");
    got = d.read_until("Telnet server on port 123 is disabled\n", 60s);
    ASSERT_NE(got.find("Telnet server on port 123 is disabled\n"), std::string::npos);
    const size_t markers = count(got, "bytes of output lost");
    EXPECT_GE(markers, 1u);
    EXPECT_LE(markers, 3u) << "every write past the bound made a marker of its own";
}

// SIGINT and SIGTERM end the daemon in order (exit status 0); the other
// terminating signals end it by the signal.  Either way the flags go back.
TEST_F(Terminal, DescriptorFlagsAreRestoredOnSignals)
{
    struct Case {
        int sig;
        bool clean_exit;
    };
    for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, false}}) {
        SCOPED_TRACE(c.sig);
        TerminalDaemon d;
        ASSERT_TRUE(d.started());
        d.read_until("0> ");
        ASSERT_NE(fcntl(d.slave(), F_GETFL) & O_NONBLOCK, 0) << "the loop watches the terminal";
        kill(d.pid(), c.sig);
        int st = d.wait_exit();
        if (c.clean_exit) {
            ASSERT_TRUE(WIFEXITED(st)) << st;
            EXPECT_EQ(WEXITSTATUS(st), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), c.sig);
        }
        EXPECT_EQ(fcntl(d.slave(), F_GETFL) & O_NONBLOCK, 0) << "a shell would get EAGAIN";
    }
}

TEST_F(Terminal, DescriptorFlagsAreRestoredOnExit)
{
    // A configuration that cannot be used ends the daemon through exit(1).
    TerminalDaemon d({"-f", "/tmp"});
    ASSERT_TRUE(d.started());
    int st = d.wait_exit();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(fcntl(d.slave(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Terminal, LookupDumpComesBeforeTheBindFailure)
{
    harness::Daemon d({"-d"});
    // 192.0.2.1 is no address of this namespace: the bind fails.
    d.send("telnet 192.0.2.1\n");
    std::string err = d.wait_stderr("bind failed");
    size_t dump = err.find("Resolved(192.0.2.1, 123, 2, 1, 3): Error 0\n");
    size_t bind = err.find("bind failed: ");
    ASSERT_NE(dump, std::string::npos) << err;
    ASSERT_NE(bind, std::string::npos) << err;
    EXPECT_LT(dump, bind) << err;
}

} // namespace
