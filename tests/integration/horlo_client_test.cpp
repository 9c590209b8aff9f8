// horlo, the console client, as an operator runs it: one command and its
// answer with the exit status that says how it went, an interactive
// session from a pipe, and clear failures when no daemon answers or the
// session is refused.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "program.h"

using namespace std::chrono_literals;

namespace {

// Starts the client as a child process against a daemon that the fixture brings up anew for each
// test, and judges it by exit status, standard output and standard error. One test walks a table
// of single commands, one feeds whole sessions through a redirected file, and one gives up its
// privileges in a forked child before starting the client. Status 0 means the command or session
// went through, 1 that a single command was turned down, 2 that the options were bad or no session
// came about.
std::string horlo_path() { return harness::build_dir() + "/tools/horlo"; }

harness::ProgramResult horlo(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {horlo_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, 20s);
}

class HorloClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        const std::string conf = harness::write_file("/tmp/client.conf", "telnet\n");
        console_ = std::make_unique<harness::Console>(std::vector<std::string>{"-f", conf});
        // Waits until telnet reports itself enabled, draining the daemon for 20 ms after each
        // miss, so about two seconds at most. Running out of tries is no failure here; the tests'
        // own expectations then show it.
        for (int i = 0; i < 100 && console_->cmd("show telnet").find("enabled") == std::string::npos; i++)
            console_->daemon().drain(20ms);
    }
    std::unique_ptr<harness::Console> console_;
};

struct Case {
    std::vector<std::string> args;
    int status;
    const char *out; // a fragment of standard output ("" none expected)
    const char *err; // a fragment of standard error
};

TEST_F(HorloClient, OneCommandAnswersWithItsStatus)
{
    const std::vector<Case> cases = {
        {{"show", "telnet"}, 0, "Telnet server on port 123 is enabled\n", ""},
        {{"show", "clock"}, 0, "Clock state      : <nosrc>\n", ""},
        {{"source", "table"}, 0, "  Name   ", ""},
        {{"help", "file"}, 0, "file $filename\n", ""},
        {{"nosuch"}, 1, "", "Failed to find a match for \"nosuch\"\n"},
        {{"msg", "enable", "no.such"}, 1, "", "Not found\n"},
        {{"ntpv4", "x"}, 1, "", "NTPv4 unit number is not numeric\n"},
        {{"show", "dcf77", "0", "tweak"}, 1, "", "dcf77 0: no such instance\n"},
        {{"close"}, 0, "", ""},
        {{"-p", "124", "show", "telnet"}, 2, "", "horlo: no daemon answers on 127.0.0.1 port 124: Connection refused\n"},
        {{"-a", "localhost", "source"}, 2, "", "\"localhost\" is not an IPv4 address"},
        {{"-x"}, 2, "", "Usage: horlo "},
    };
    for (const Case &c : cases) {
        // A new process for each case, hence a new session with the daemon.
        harness::ProgramResult r = horlo(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << "\n" << r.err;
        if (c.status == 1) {
            EXPECT_EQ(r.out, "") << "a failure's text goes to standard error";
        }
    }
    // Its sessions came and went; the daemon serves on.
    EXPECT_TRUE(console_->running());
    EXPECT_NE(console_->cmd("show telnet").find("enabled"), std::string::npos);
}

TEST_F(HorloClient, WithoutACommandItIsASessionUntilEndOfInput)
{
    // Unlike a single command, a failing line in a session leaves the status at 0, and its text
    // goes to standard output among the answers.
    const std::string in = harness::write_file("/tmp/lines", "show telnet\nhelp file\nnosuch\n");
    harness::ProgramResult r =
        harness::run_program({"/bin/sh", "-c", horlo_path() + " < " + in}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Telnet server on port 123 is enabled\nfile $filename\n"
                     "Failed to find a match for \"nosuch\"\n");
    const std::string closing = harness::write_file("/tmp/closing", "help file\nclose\nshow telnet\n");
    r = harness::run_program({"/bin/sh", "-c", horlo_path() + " < " + closing}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "file $filename\n") << "nothing after close";
    EXPECT_EQ(r.err, "");
}

TEST_F(HorloClient, ASessionRefusedToAnotherUserIsExitTwo)
{
    // Only the child changes its identity; the test process and its daemon keep theirs. The group
    // goes first, because after setuid the process may no longer change it.
    pid_t pid = fork();
    if (pid == 0) {
        // An unprivileged user of this machine.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        // Returns only on failure. The codes 98 and 99 differ from the expected 2, so a child that
        // never became the client cannot pass.
        execl(horlo_path().c_str(), "horlo", "show", "telnet", static_cast<char *>(nullptr));
        _exit(98);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

} // namespace
