// Start-up as an operator meets it: the configuration runs before the
// daemon detaches, a line that fails ends the start with its file and line
// and status 1, -t only checks, the options are told by -h, and a started
// daemon leaves the caller's pipes.  Asking (help, "?", show) creates no
// instance; -u runs the daemon as another user with two capabilities.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "program.h"
#include "session.h"
#include "shmem.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *STATUS_FILE = "/tmp/horlo.shmem";

harness::ProgramResult horlod(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {harness::horlod_path(), "-D"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, 20s);
}

// The process id the daemon wrote into its status file; 0 without one.
pid_t status_file_pid()
{
    std::string s = harness::read_file(STATUS_FILE);
    const size_t at = sizeof(struct shmem_hdr) + offsetof(struct horlo_id, pid);
    if (s.size() < at + sizeof(int32_t))
        return 0;
    int32_t pid;
    memcpy(&pid, s.data() + at, sizeof pid);
    return pid;
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

void stop(pid_t pid)
{
    if (!alive(pid))
        return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 100 && alive(pid); i++)
        usleep(10000);
}

struct FailingLine {
    const char *text;   // the configuration
    const char *report; // what stderr must hold, with CONF for its name
};

const std::vector<FailingLine> FAILING = {
    {"telnet\nbogus\n", "CONF:2: Failed to find a match for \"bogus\""},
    {"# comment\n\nmsg enable debug nosuch\n", "CONF:3: Not found"},
    {"dcf77 x\n", "CONF:1: DCF77 unit number not numeric"},
    {"m12 0x\n", "CONF:1: M12 unit number not numeric"},
    {"ntpv4 x\n", "CONF:1: NTPv4 unit number is not numeric"},
    {"file /nonexistent.conf\n", "CONF:1: open(/nonexistent.conf): No such file or directory"},
    {"show\n", "CONF:1: need more to make complete command"},
    {"m12 0 serial /etc/passwd\n", "CONF:1: tcgetattr(/etc/passwd): Inappropriate ioctl for device"},
    {"file NESTED\n", "NESTED:2: Failed to find a match for \"nope\""},
};

std::string with_names(std::string s, const std::string &conf, const std::string &nested)
{
    for (auto [from, to] : {std::pair<std::string, std::string>{"CONF", conf}, {"NESTED", nested}})
        for (size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, from.size(), to);
    return s;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        unlink(STATUS_FILE);
        nested_ = harness::write_file("/tmp/startup_nested.conf", "show telnet\nnope\n");
    }
    std::string nested_;
};

TEST_F(Startup, AFailingLineEndsTheStartWithItsFileAndLine)
{
    for (const auto &c : FAILING) {
        for (bool foreground : {false, true}) {
            const std::string conf = harness::write_file(
                "/tmp/startup.conf", with_names(c.text, "", nested_));
            const std::string want = with_names(c.report, conf, nested_);
            std::vector<std::string> args = {"-f", conf};
            if (foreground)
                args.insert(args.begin(), "-d");
            harness::ProgramResult r = horlod(args);
            EXPECT_FALSE(r.timed_out) << c.text;
            EXPECT_EQ(r.status, 1) << c.text << r.err;
            EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
            // No daemon was left behind.
            pid_t pid = status_file_pid();
            EXPECT_FALSE(alive(pid)) << c.text;
            stop(pid);
        }
    }
}

TEST_F(Startup, ADaemonThatStartsLeavesTheCallersPipesAndServes)
{
    const std::string conf = harness::write_file("/tmp/startup.conf", "# a box\n\ntelnet\n");
    harness::ProgramResult r = horlod({"-f", conf});
    // The caller's pipes end: run_program read them to their end.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t pid = status_file_pid();
    ASSERT_TRUE(alive(pid));
    // The console's lookup ran after the detach: its answer must not
    // close what the configuration's output became.
    harness::Session s;
    EXPECT_TRUE(s.open());
    EXPECT_NE(s.cmd("show telnet").find("enabled"), std::string::npos);
    std::string fds;
    for (int fd = 0; fd <= 2; fd++) {
        char link[64] = "";
        std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        fds += std::string(link, n > 0 ? static_cast<size_t>(n) : 0) + " ";
    }
    EXPECT_EQ(fds, "/dev/null /dev/null /dev/null ");
    stop(pid);
}

TEST_F(Startup, CheckOnlyRunsTheFilesAndTouchesNoStatusFile)
{
    // A running daemon's status file stays as it is.
    harness::write_file(STATUS_FILE, "theirs");
    const std::string good = harness::write_file("/tmp/good.conf", "telnet\nfile /tmp/n.conf\n");
    harness::write_file("/tmp/n.conf", "msg enable debug source\n");
    harness::ProgramResult r = horlod({"-t", "-f", good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("configuration ok\n"), std::string::npos) << r.out;

    const std::string bad = harness::write_file("/tmp/bad.conf", "telnet\n\nsource\nmsg x\n");
    r = horlod({"-t", "-f", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(bad + ":4: Not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("configuration ok"), std::string::npos) << r.out;
    EXPECT_EQ(harness::read_file(STATUS_FILE), "theirs");
}

TEST_F(Startup, OptionsAreToldByHelpAndAWrongOneIsAUsageError)
{
    harness::ProgramResult r = horlod({"-h"});
    EXPECT_EQ(r.status, 0);
    for (const char *opt : {"-d ", "-D ", "-t ", "-f file", "-S file", "-u user", "-h ", "-V "})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt << "\n" << r.out;
    r = horlod({"-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("horlod ", 0), 0u) << r.out;
    for (const std::vector<std::string> &wrong : {std::vector<std::string>{"-x"}, {"-f"}, {"extra"}}) {
        r = horlod(wrong);
        EXPECT_EQ(r.status, 2) << wrong[0];
        EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-u user"), std::string::npos) << r.err;
    }
}

TEST_F(Startup, AFileReadLaterReportsItsFailingLinesWithFileAndLine)
{
    harness::Console c;
    size_t from = c.mark();
    c.cmd("file " + nested_);
    EXPECT_TRUE(c.said(nested_ + ":2: Failed to find a match for \"nope\"", from))
        << c.daemon().err().substr(from);
    // A line of the terminal is answered as before, without a location.
    const std::string a = c.cmd("nope");
    const std::string plain = "\nFailed to find a match for \"nope\"\n";
    EXPECT_EQ(a.substr(a.size() - std::min(a.size(), plain.size())), plain) << a;
}

TEST_F(Startup, AskingCreatesNoInstance)
{
    harness::Console c;
    const std::vector<std::pair<std::string, std::string>> asks = {
        {"dcf77 0 ?", "tweak                Tweak parameters\n"},
        {"help dcf77 0 tweak", "dcf77 $instance tweak"},
        {"show dcf77 0 tweak", "dcf77 0: no such instance\n"},
        {"help m12 0 serial", "m12 $instance serial $filename\n"},
        {"m12 1 ?", "serial               Serial port\n"},
        {"show m12 0 serial /dev/null", "m12 0: no such instance\n"},
        {"help ntpv4 7 server", "ntpv4 $instance server $dns_or_ip"},
    };
    for (const auto &[line, answer] : asks)
        EXPECT_NE(c.cmd(line).find(answer), std::string::npos) << line;
    // No source came of it (each new dcf77 or m12 instance is one).
    EXPECT_EQ(c.cmd("source"), "");
    c.cmd("dcf77 0 hist zero");
    EXPECT_NE(c.cmd("source").find("Source dcf77_0:"), std::string::npos);
}

// The user the daemon becomes; Debian has it on every machine.
constexpr const char *USER = "nobody";
constexpr unsigned long CAP_BITS = (1ul << 25) | (1ul << 10); // sys_time, net_bind_service

TEST_F(Startup, AsAnotherUserItKeepsOnlyTheClockAndThePort)
{
    const std::string conf = harness::write_file("/tmp/startup.conf", "telnet\n");
    harness::ProgramResult r = horlod({"-u", USER, "-f", conf});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = status_file_pid();
    ASSERT_TRUE(alive(pid));
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line, uid, eff, prm;
    while (std::getline(st, line)) {
        if (line.rfind("Uid:", 0) == 0)
            uid = line;
        if (line.rfind("CapEff:", 0) == 0)
            eff = line.substr(7);
        if (line.rfind("CapPrm:", 0) == 0)
            prm = line.substr(7);
    }
    EXPECT_EQ(uid, "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(std::stoul(eff, nullptr, 16), CAP_BITS) << eff;
    EXPECT_EQ(std::stoul(prm, nullptr, 16), CAP_BITS) << prm;
    // The console was set up after the change (the lookup answers in the
    // loop), on port 123, and root's session is let in.
    harness::Session s;
    ASSERT_TRUE(s.open());
    EXPECT_NE(s.cmd("show telnet").find("enabled"), std::string::npos);
    stop(pid);

    r = horlod({"-u", "no-such-user-here", "-f", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no-such-user-here: no such user"), std::string::npos) << r.err;
}

// As the systemd unit starts it: a user of its own, given the two
// capabilities.  It is a daemon like one started by root (not the dry-run
// foreground of a user who may not set the clock).
TEST_F(Startup, AServiceUserWithTheClockCapabilityRunsAsADaemon)
{
    const std::string conf = harness::write_file("/tmp/startup.conf", "telnet\n");
    harness::ProgramResult r = harness::run_program(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "--inh-caps=+sys_time,+net_bind_service", "--ambient-caps=+sys_time,+net_bind_service",
         harness::horlod_path(), "-D", "-f", conf},
        20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Running as non-root"), std::string::npos) << r.err;
    pid_t pid = status_file_pid();
    ASSERT_TRUE(alive(pid)) << "detached and running";
    harness::Session s;
    ASSERT_TRUE(s.open()) << "root's session on the console of the service user";
    EXPECT_NE(s.cmd("show telnet").find("enabled"), std::string::npos);
    stop(pid);

    // Without the capability the same user gets the foreground dry run.
    r = harness::run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              harness::horlod_path(), "-D", "-f", conf},
                             2s);
    EXPECT_NE(r.err.find("Running as non-root, setting '-d' and '-D'"), std::string::npos) << r.err;
}

} // namespace
