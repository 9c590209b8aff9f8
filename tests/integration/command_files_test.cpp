// Files named to a running horlod -- "file", "load", the -f configuration
// file -- that are no regular files, or that name themselves: the daemon
// refuses them with a clear message and goes on answering.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

class CommandFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        unlink(FIFO);
        ASSERT_EQ(mkfifo(FIFO, 0600), 0);
    }
    static constexpr const char *FIFO = "/tmp/commands.fifo";
};

struct Case {
    const char *path;
    const char *why;
};

const Case NOT_REGULAR[] = {
    {"/tmp/commands.fifo", "not a regular file"},
    {"/dev/zero", "not a regular file"},
    {"/tmp", "Is a directory"},
};

TEST_F(CommandFiles, FileRefusesWhatIsNotARegularFile)
{
    harness::Daemon d({"-d"});
    for (const auto &c : NOT_REGULAR) {
        SCOPED_TRACE(c.path);
        d.send(std::string("file ") + c.path + "\nshow telnet\n");
        const std::string refused = std::string("open(") + c.path + "): " + c.why + "\n";
        std::string err = d.wait_stderr(refused, 10s);
        EXPECT_NE(err.find(refused), std::string::npos) << err;
    }
    d.send("show telnet\n");
    std::string err = d.wait_stderr("Telnet server on port 123 is disabled\n");
    EXPECT_NE(err.find("Telnet server on port 123 is disabled\n"), std::string::npos) << err;
}

TEST_F(CommandFiles, LoadRefusesWhatIsNotARegularFile)
{
    harness::Daemon d({"-d"});
    for (const auto &c : NOT_REGULAR) {
        SCOPED_TRACE(c.path);
        d.send(std::string("load ") + c.path + "\n");
        const std::string refused = std::string("load failed, ") + c.path + ": " + c.why + "\n";
        std::string err = d.wait_stderr(refused, 10s);
        EXPECT_NE(err.find(refused), std::string::npos) << err;
    }
    d.send("show load\nshow telnet\n");
    std::string err = d.wait_stderr("Telnet server on port 123 is disabled\n");
    EXPECT_NE(err.find("Telnet server on port 123 is disabled\n"), std::string::npos) << err;
}

TEST_F(CommandFiles, UnusableConfigurationFileEndsTheDaemonWithStatusOne)
{
    for (const auto &c : NOT_REGULAR) {
        SCOPED_TRACE(c.path);
        harness::Daemon d({"-d", "-f", c.path});
        int st = d.wait_exit(10s);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 1);
        d.drain(100ms);
        EXPECT_NE(d.err().find(std::string("horlod: ") + c.path + ": " + c.why + "\n"),
                  std::string::npos)
            << d.err();
    }
}

TEST_F(CommandFiles, FileThatNamesItselfStopsAtTheNestingBound)
{
    harness::write_file("/tmp/self.conf", "file /tmp/self.conf\nshow telnet\n");
    const std::string bound = "file /tmp/self.conf: files nested more than 10 deep, not read\n";
    // As the configuration it fails the start, where the bound is met.
    {
        harness::Daemon start({"-d", "-f", "/tmp/self.conf"});
        int st = start.wait_exit(10s);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_NE(start.err().find("/tmp/self.conf:1: " + bound), std::string::npos)
            << start.err().substr(0, 2000);
    }
    // Read from the terminal it runs in the loop, and the daemon goes on.
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ");
    d.send("file /tmp/self.conf\n");
    std::string err = d.wait_stderr(bound, 10s);
    ASSERT_NE(err.find(bound), std::string::npos) << err.substr(0, 2000);
    d.drain(300ms);
    // The file and its nested readings up to the bound, ten, each once.
    const size_t first = d.err().find("Telnet server on port 123 is disabled\n");
    EXPECT_EQ(harness::count(d.err(), "Telnet server on port 123", first), 10u);
    d.send("show telnet\n");
    d.drain(300ms);
    EXPECT_EQ(d.wait_exit(100ms), -1) << "the daemon goes on";
}

// An editor that writes no final newline: the configuration's last line
// runs all the same, here the console that it switches on; so does the last
// line of a file read with "file".
TEST_F(CommandFiles, LastLineWithoutNewlineRuns)
{
    harness::write_file("/tmp/more.conf", "show telnet");
    harness::write_file("/tmp/last.conf", "file /tmp/more.conf\ntelnet");
    harness::Daemon d({"-d", "-f", "/tmp/last.conf"});
    int fd = harness::tcp_connect("127.0.0.1", 123, 5s);
    ASSERT_GE(fd, 0) << "no console listening: " << d.err();
    EXPECT_NE(harness::read_until(fd, "> ").find("> "), std::string::npos);
    close(fd);
    EXPECT_NE(d.wait_stderr("Telnet server on port 123 is ").find("Telnet server on port 123 is "),
              std::string::npos)
        << d.err();
}

} // namespace
