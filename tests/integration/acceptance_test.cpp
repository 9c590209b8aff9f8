// The whole system as an operator first meets it: a freshly started horlod
// lists every top-level keyword in its order, and one command of each
// subsystem answers the same at the terminal and in a telnet session.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const std::string kListing = "pps                  refclock: bare PPS, seconds from another source\n"
                             "shm                  refclock: NTP shared-memory segment (gpsd)\n"
                             "nmea                 refclock: NMEA 0183 GPS receiver\n"
                             "ntpv4                NTP packet processing\n"
                             "dcf77                refclock: DCF77 pulses\n"
                             "m12                  refclock: Motorola Oncore M12\n"
                             "source               Source selection\n"
                             "clock                clock tracking (show clock)\n"
                             "telnet               enable telnet server\n"
                             "record               data logging facility\n"
                             "rrrd                 Remote RRD data logging\n"
                             "leapfile             leap-second list\n"
                             "driftfile            keep the loop's frequency across restarts\n"
                             "makestep             when to step the clock\n"
                             "pllmath              PLL mathematics\n"
                             "load                 load extension module\n"
                             "msg                  message control functions\n"
                             "close                close interactive session\n"
                             "file                 read config from file\n"
                             "help                 display help information\n"
                             "no                   negate command\n"
                             "list                 display information\n"
                             "show                 display information\n";

std::string host_name()
{
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// One command line and its answer, the same on every command source of a
// daemon that has the configuration below: the whole answer, or where it
// holds a counter that moves with time, its beginning.
struct Step {
    std::string line, answer;
    bool prefix = false;
};

void expect_answer(const Step &s, const std::string &got)
{
    if (s.prefix)
        EXPECT_EQ(got.substr(0, s.answer.size()), s.answer) << s.line << "\n" << got;
    else
        EXPECT_EQ(got, s.answer) << s.line;
}

std::vector<Step> walk()
{
    return {
        {"help", kListing},
        {"help file", "file $filename\n"},
        {"show msg error", "error                          enable stderr syslog(3)\n"},
        {"show load", ""},
        {"pllmath be 2", "<be> <2> 2.000000\n"},
        {"show rrrd x", "rrrd host (null) port 4444 prefix " + host_name() + "/\n"},
        {"show record", "XXX: record SHOW\n"},
        {"show telnet", "Telnet server on port 123 is enabled\n"},
        {"help telnet", "telnet [$address]\n"},
        {"source", "Source m12_0: votes 0.000000 flags <invalid> los ", true},
        {"show clock", "Clock state      : <nosrc>\nSource           : none\n", true},
        {"source table", "  Name                            State        Votes  Los/Timeout  Update   "
                         "Last offset      Age\n  m12_0    ", true},
        {"show m12 0 almanac x", "almanac cache file: /var/tmp/oncore_m12_almanac.bin\n"},
        {"help m12 0 serial", "m12 $instance serial $filename\n"},
        {"show m12 0 pps x", "device:              (none)\nflanks:              1\n"
                             "epoch:               assert (0)\n"},
        // A receiver without a pulse input would complain ten times a
        // second, so the walk names no DCF77 instance.
        {"dcf77", "Specify DCF77 unit number\n"},
        {"dcf77 zero", "DCF77 unit number not numeric\n"},
        {"no dcf77 0", ""},
        {"show ntpv4 0", "0 partners (of 10000 max)\n"},
        {"help ntpv4 0 server", "ntpv4 $instance server $dns_or_ip [poll $poll] [votes $votes]\n"},
        {"nosuch", "Failed to find a match for \"nosuch\"\n"},
    };
}

// The instances the walk names exist from the configuration on, so the
// first source to run a step does not answer differently from the second.
const char *kConfig = "telnet\n"
                      "m12 0 almanac /var/tmp/oncore_m12_almanac.bin\n";

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        harness::write_file("/tmp/acceptance.conf", kConfig);
        d_ = std::make_unique<harness::Daemon>(
            std::vector<std::string>{"-d", "-f", "/tmp/acceptance.conf"});
        d_->wait_stderr("0> ");
        seen_ = d_->err().find("0> ");
        ASSERT_NE(seen_, std::string::npos) << d_->err();
        seen_ += 3;
        // The configuration file and the console's set-up write to standard
        // error as well; the walk starts once they are through.
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            std::string a = terminal("show telnet");
            up = a.size() >= 8 && a.compare(a.size() - 8, 8, "enabled\n") == 0;
            if (!up)
                d_->drain(50ms);
        }
        ASSERT_TRUE(up) << d_->err();
        d_->wait_stderr("Closing fd");
        d_->drain(100ms);
        terminal("");
    }

    // Types one line at the terminal; the answer runs up to the next prompt.
    std::string terminal(const std::string &line) { return harness::terminal_answer(*d_, seen_, line); }

    std::unique_ptr<harness::Daemon> d_;
    size_t seen_ = 0;
};

TEST_F(Acceptance, FreshDaemonListsEveryKeywordInItsOrder)
{
    EXPECT_EQ(terminal("help"), kListing);
    EXPECT_EQ(terminal("?"), kListing);
    EXPECT_EQ(terminal("show ?"), kListing);
}

TEST_F(Acceptance, EverySubsystemAnswersAtTheTerminal)
{
    for (const Step &s : walk())
        expect_answer(s, terminal(s.line));
    EXPECT_EQ(terminal("close"), "Error: Operation not permitted\n");
}

TEST_F(Acceptance, EverySubsystemAnswersInATelnetSession)
{
    int fd = harness::tcp_connect("127.0.0.1", 123, 5s);
    ASSERT_GE(fd, 0);
    std::string greeting = harness::read_until(fd, "> ");
    ASSERT_GE(greeting.size(), 3u) << greeting;
    const std::string prompt = greeting; // "N> ", N the session's descriptor
    for (const Step &s : walk()) {
        std::string line = s.line + "\r\n"; // as telnet clients send it
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string got = harness::read_until(fd, prompt);
        ASSERT_GE(got.size(), prompt.size()) << s.line;
        expect_answer(s, got.substr(0, got.size() - prompt.size()));
    }
    // close ends the session: after its prompt the connection reaches its end.
    ASSERT_EQ(write(fd, "close\r\n", 7), 7);
    std::string rest;
    EXPECT_EQ(harness::read_into(fd, rest, 3s, harness::never),
              harness::ReadEnd::CLOSED);
    EXPECT_EQ(rest, prompt);
    close(fd);
    // The terminal was not disturbed by the session (whose end it announces).
    EXPECT_EQ(terminal("show telnet"), "Closing fd " + prompt.substr(0, prompt.size() - 2) +
                                           "\nTelnet server on port 123 is enabled\n");
}

// The README's demonstration, as a newcomer runs it: scripts/demo-gps.sh on
// the built tree, stopped with Ctrl-C (SIGINT to its process group) once it
// has shown everything, and started once more.
class AcceptanceDemo : public ::testing::Test {
protected:
    void SetUp() override { harness::enter_namespaces(); }
    void TearDown() override { close_keyboard(); }

    // Starts the demonstration in a session of its own, output to a file.
    // Its input is a pipe held open, as a terminal's keyboard is: at the end
    // of its input the daemon would end.
    pid_t start()
    {
        unlink("/tmp/demo.out");
        close_keyboard();
        int kb[2];
        EXPECT_EQ(pipe2(kb, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            int out = open("/tmp/demo.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(kb[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("HORLO_BUILD", harness::build_dir().c_str(), 1);
            setenv("HORLO_DEMO_DIR", "/tmp/demo", 1);
            const std::string script = std::string(HORLO_SOURCE_DIR) + "/scripts/demo-gps.sh";
            execl(script.c_str(), script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(kb[0]);
        keyboard_ = kb[1];
        // Its session, and so the group a Ctrl-C reaches, exists from here on.
        for (int i = 0; i < 100 && getsid(pid) != pid; i++)
            usleep(10 * 1000);
        EXPECT_EQ(getsid(pid), pid);
        return pid;
    }

    static std::string output() { return harness::read_file("/tmp/demo.out"); }

    void close_keyboard()
    {
        if (keyboard_ >= 0)
            close(keyboard_);
        keyboard_ = -1;
    }
    int keyboard_ = -1;

    // Waits until `needle` is in the output; false after `limit`.
    static bool shows(const std::string &needle, std::chrono::seconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (output().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(200 * 1000);
        }
        return true;
    }

    // Processes of session `sid` still alive (zombies are gone already).
    static std::vector<std::string> left_in_session(pid_t sid)
    {
        std::vector<std::string> left;
        DIR *d = opendir("/proc");
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            pid_t p = static_cast<pid_t>(atoi(e->d_name));
            if (p <= 0 || getsid(p) != sid)
                continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            if (line.find(") Z ") == std::string::npos)
                left.push_back(line);
        }
        if (d)
            closedir(d);
        return left;
    }

    // Ctrl-C: SIGINT to the whole foreground group, as a terminal sends it.
    static int interrupt(pid_t pid)
    {
        kill(-pid, SIGINT);
        int st = -1;
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                return st;
            usleep(100 * 1000);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "the demonstration did not stop on SIGINT\n" << output();
        return st;
    }
};

TEST_F(AcceptanceDemo, LocksServesTimeStopsCleanlyAndRunsAgain)
{
    pid_t pid = start();
    ASSERT_TRUE(shows("Or type commands here", 120s)) << output();
    std::string out = output();
    for (const char *seen :
         {"M12: <listen> -> <contact>", "M12: <init> -> <sync_wait>",
          "Clock state <src_switch> -> <utc_lock>", " 127.0.0.1 s1 ",
          "Clock state      : <utc_lock>\nSource           : m12_0 (GPS receiver)\n",
          "Time served      : yes\n", "* m12_0        ",
          "/horlo.shmem Source name: m12_0", "/horlo.shmem Source name: 127.0.0.1",
          "/tools/horlo\n"}) {
        SCOPED_TRACE(seen);
        EXPECT_NE(out.find(seen), std::string::npos) << out;
    }
    // None of the daemon's start-up chatter reaches the screen.
    EXPECT_EQ(out.find("led: No such file"), std::string::npos) << out;
    int st = interrupt(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(output().find("Stopped."), std::string::npos) << output();
    EXPECT_EQ(left_in_session(pid), std::vector<std::string>{});

    // Again, without cleaning up: the receiver is found and the walk starts.
    pid = start();
    EXPECT_TRUE(shows("M12: <listen> -> <contact>", 60s)) << output();
    st = interrupt(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(left_in_session(pid), std::vector<std::string>{});
}

} // namespace
