// The daemon's start-up, command line and terminal session, driven as an
// operator would: options, configuration files and commands on stdin.
#include <gtest/gtest.h>

#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

using namespace std::chrono_literals;

namespace {

// Starts the daemon through the harness, feeds it command text on stdin or configuration files,
// and matches what it writes to stderr. The prompt "0> " or the last expected line is waited for
// before the text is searched, so that a check does not run ahead of the daemon. SetUp runs before
// each test body, hence before any daemon exists. The last test forks and executes the daemon by
// itself.
const std::string BUILTIN_TAIL = "msg                  message control functions\n"
                                 "close                close interactive session\n"
                                 "file                 read config from file\n"
                                 "help                 display help information\n"
                                 "no                   negate command\n"
                                 "list                 display information\n"
                                 "show                 display information\n";

class Horlod : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }
};

TEST_F(Horlod, BadCommandLinePrintsUsageAndExitsTwo)
{
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-f"}, {"-d", "-q"}, {"-S"}, {"-S", ""}};
    const std::string usage = "Usage: " + harness::horlod_path() +
                              " [-d] [-D] [-t] [-f config-file] [-S status-file] [-u user] [-h] [-V]\n";
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        harness::Daemon d(args);
        int st = d.wait_exit();
        // The exit code means something only after a normal exit; a daemon ended by a signal stops
        // the test here.
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 2);
        EXPECT_NE(d.err().find(usage), std::string::npos) << d.err();
    }
}

TEST_F(Horlod, UnreadableConfigFileEndsStartUp)
{
    harness::Daemon d({"-d", "-f", "/tmp/no-such.conf"});
    int st = d.wait_exit();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(d.err().find(": /tmp/no-such.conf: No such file or directory\n"), std::string::npos)
        << d.err();
    EXPECT_EQ(d.err().find("0> "), std::string::npos) << "no terminal before the file is open";
}

TEST_F(Horlod, TerminalAnswersBuiltInCommands)
{
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ");
    ASSERT_NE(d.err().find("0> "), std::string::npos) << d.err();

    d.send("help\n");
    // Only the end of the help text is matched, together with the prompt after it: commands listed
    // earlier are free to change, the order and spacing of these seven are not.
    std::string e = d.wait_stderr(BUILTIN_TAIL + "0> ");
    ASSERT_NE(e.find(BUILTIN_TAIL + "0> "), std::string::npos) << e;

    d.send("close\n");
    e = d.wait_stderr("Error: Operation not permitted\n0> ");
    ASSERT_NE(e.find("Error: Operation not permitted\n0> "), std::string::npos) << e;

    // Still attached after the refused close.
    d.send("bogus\nno\n");
    // Both answers must follow each other directly, with one prompt between them, so the unknown
    // word yields exactly one line.
    e = d.wait_stderr("need more to make complete command\n0> ");
    EXPECT_NE(e.find("Failed to find a match for \"bogus\"\n0> need more to make complete "
                     "command\n0> "),
              std::string::npos)
        << e;

    d.send("show msg error\n");
    e = d.wait_stderr("syslog(3)\n0> ");
    EXPECT_NE(e.find("error                          enable stderr syslog(3)\n0> "),
              std::string::npos)
        << e;

    // End of input closes the session that the close command could not.
    d.close_stdin();
    e = d.wait_stderr("Closing fd 0\n");
    EXPECT_NE(e.find("Closing fd 0\n"), std::string::npos) << e;
}

TEST_F(Horlod, ConfigFileRunsInTheLoopUpToItsLastLineWithoutNewline)
{
    // Covers a comment, an empty line, blanks around a command and a last line without newline;
    // the messages quote the bare word, so the blanks have to be stripped.
    harness::write_file("/tmp/t.conf", "# start\nbogus-one\n\n  bogus-two\t\nbogus-last");
    // Only the last -f counts.
    harness::Daemon d({"-d", "-f", "/tmp/no-such.conf", "-f", "/tmp/t.conf"});
    std::string e = d.wait_stderr("Closing fd ");
    e = d.wait_stderr("\n", 1s);
    d.drain(200ms);
    e = d.err();
    EXPECT_NE(e.find("Failed to find a match for \"bogus-one\"\n"), std::string::npos) << e;
    EXPECT_NE(e.find("Failed to find a match for \"bogus-two\"\n"), std::string::npos) << e;
    EXPECT_NE(e.find("Failed to find a match for \"bogus-last\"\n"), std::string::npos) << e;
    // The number depends on what the daemon has open, but it must not be 0, which is the terminal.
    EXPECT_TRUE(std::regex_search(e, std::regex("Closing fd [1-9][0-9]*\n"))) << e;
}

TEST_F(Horlod, FileCommandReadsIntoTheIssuingSession)
{
    harness::write_file("/tmp/more.conf", "show msg warning\nclose\nshow msg info\n");
    harness::Daemon d({"-d"});
    d.wait_stderr("0> ");
    d.send("file /tmp/more.conf\nfile /tmp/missing.conf\n");
    std::string e = d.wait_stderr("info                           enable stdout syslog(6)\n");
    // The missing file's error has to be in the text read by the time the first file's last line
    // is answered.
    EXPECT_NE(e.find("open(/tmp/missing.conf): No such file or directory\n"), std::string::npos)
        << e;
    EXPECT_NE(e.find("warning                        enable stderr syslog(4)\n"),
              std::string::npos)
        << e;
    // Output of the file goes to stderr: its "close" is refused and the rest runs.
    EXPECT_NE(e.find("Error: Operation not permitted\n"), std::string::npos) << e;
    EXPECT_NE(e.find("info                           enable stdout syslog(6)\n"),
              std::string::npos)
        << e;
}

TEST_F(Horlod, DoubleDebugShowsEventLibraryAndHidesClosingMessages)
{
    harness::Daemon d({"-d", "-d"});
    d.wait_stderr("0> ");
    d.send("no\n");
    d.wait_stderr("need more to make complete command\n");
    d.drain(200ms);
    EXPECT_FALSE(d.out().empty()) << "event-library debug output on stdout";
    d.close_stdin();
    // Silence cannot be waited for: output is collected for 300 ms, then searched.
    d.drain(300ms);
    EXPECT_EQ(d.err().find("Closing fd"), std::string::npos) << d.err();
    EXPECT_EQ(d.err().find("We're done"), std::string::npos) << d.err();
}

// The harness starts horlod as this (root) user; a non-root start is made
// here by hand, still with -D.
TEST_F(Horlod, NonRootUserGetsForegroundAndDryRun)
{
    int errp[2], inp[2];
    // dup2 clears close-on-exec on descriptors 0 and 2, so the daemon keeps those copies and loses
    // the pipes' original ends.
    ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(inp, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(inp[0], 0);
        dup2(errp[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // Groups go first and the user last, since after setuid the process may no longer change
        // its groups.
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(126);
        std::string path = harness::horlod_path();
        char *argv[] = {path.data(), const_cast<char *>("-D"), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    // With this copy left open, read_until would see no end of file from a child that died before
    // its prompt.
    close(errp[1]);
    close(inp[0]);
    std::string err = harness::read_until(errp[0], "0> ");
    // The daemon would sit at its prompt for good, its stdin being still open; how it ended is not
    // checked.
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    close(errp[0]);
    close(inp[1]);
    // Position 0: the notice must be the very first output.
    EXPECT_EQ(err.find("Running as non-root, setting '-d' and '-D'\n"), 0u) << err;
    EXPECT_NE(err.find("0> "), std::string::npos) << err;
}

} // namespace
