// Every box configuration under examples/, as shipped.  Boxes with
// receivers run in horlosim, which stands in for their hardware; the
// NTP-only box runs in horlod's dry run, with its servers' addresses on the
// loopback interface of the test's own network.  A configuration may make
// the program write nothing beyond what it writes without one, and each box
// reaches what it is for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kExamples = std::string(HORLO_SOURCE_DIR) + "/examples/";

// A line as the daemon meant it: the terminal's prompt and the resolver
// dump's "flag ... proto N " end no line, so whatever is written next (in
// an order the lookups' threads decide) continues the same line after them.
std::string unprefixed(std::string line)
{
    static const std::regex prefix("^(0> |flag -?[0-9]+ fam [0-9]+ sock [0-9]+ proto [0-9]+ )");
    std::smatch m;
    while (std::regex_search(line, m, prefix))
        line.erase(0, m.length(0));
    return line;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!(line = unprefixed(line)).empty())
            v.push_back(line);
    return v;
}

// Lines that report nothing wrong with a configuration: the status-file
// chunks of the sources it sets up, the time zone the DCF77 module sets for
// the process, the end of a command file, the resolver's dump of each
// lookup in debug mode, and the loop filter's notice when it restarts with
// a clamped gain.
bool informational(const std::string &line)
{
    for (const char *p : {"SHMEM tag ", "setting TZ for dcf77", "Closing fd ", "Resolved(",
                          "Canononical ", "flag ", "wamin > 1e-4 is bad news, clamping."})
        if (line.rfind(p, 0) == 0)
            return true;
    return false;
}

// What the simulator writes for any configuration that names the network,
// which it does not have: the console cannot listen and the polls of NTP
// servers find no socket.  And one failed pulse fetch at a DCF77
// receiver's first sampling.
bool simulator_only(const std::string &line)
{
    for (const char *p : {"horlosim: socket failed for telnet: Address family not supported",
                          "horlosim: sendmsg() -1: Bad file descriptor",
                          "horlosim: time_pps_fetch() failed: Bad file descriptor"})
        if (line.find(p) != std::string::npos)
            return true;
    return false;
}

// The terminal's prompt ("0> ") comes after each command, and output that
// is ready later (a lookup's dump) lands behind it on the same line, or not,
// as the timing falls: lines are compared without it.
std::string without_prompt(const std::string &line)
{
    size_t digits = line.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && line.compare(digits, 2, "> ") == 0)
        return line.substr(digits + 2);
    return line;
}

// What `run` wrote beyond what `baseline` wrote, the lines that `ignore`
// accepts aside.
std::string extra_lines(const std::string &run, const std::string &baseline,
                        bool (*ignore)(const std::string &) = informational)
{
    std::set<std::string> known;
    for (const auto &l : lines_of(baseline))
        known.insert(without_prompt(l));
    std::string extra;
    for (const auto &line : lines_of(run)) {
        const std::string l = without_prompt(line);
        if (!known.count(l) && !informational(l) && !ignore(l))
            extra += line + "\n";
    }
    return extra;
}

std::map<std::string, std::string> summary_of(const std::string &out)
{
    std::map<std::string, std::string> m;
    for (const auto &l : lines_of(out)) {
        auto colon = l.find(": ");
        if (colon != std::string::npos)
            m[l.substr(0, colon)] = l.substr(colon + 2);
    }
    return m;
}

// The boxes name the hardware of a real machine (/dev/ttyS0, /dev/pps0),
// and horlosim puts its receivers behind paths that must not exist yet.  In
// the test's own mount namespace /dev becomes a fresh directory with only
// what programs need from it, and the installed plug-in directory holds
// the plug-ins of this build.
void private_dev_and_plugins()
{
    int olddev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(olddev, 0);
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
    const std::string from = "/proc/self/fd/" + std::to_string(olddev) + "/";
    for (const char *node : {"null", "zero", "urandom", "random", "tty"}) {
        harness::write_file(std::string("/dev/") + node, "");
        ASSERT_EQ(mount((from + node).c_str(), (std::string("/dev/") + node).c_str(), nullptr,
                        MS_BIND, nullptr),
                  0)
            << node;
    }
    fs::create_directory("/dev/pts");
    ASSERT_EQ(mount((from + "pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr), 0);
    fs::create_symlink("pts/ptmx", "/dev/ptmx");
    fs::create_directory_symlink("/proc/self/fd", "/dev/fd");
    close(olddev);

    ASSERT_EQ(mount("tmpfs", "/usr/local/lib", "tmpfs", 0, "mode=0755"), 0);
    fs::create_directory("/usr/local/lib/horlo");
    for (const char *p : {"horlo.dcf77", "horlo.ntpv4", "horlo.oncore_m12", "horlo.quorum"})
        fs::copy_file(harness::build_dir() + "/" + p, std::string("/usr/local/lib/horlo/") + p);
}

class Examples : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        harness::write_file("/tmp/empty.conf", "");
    }
};

struct SimBox {
    const char *conf;
    std::vector<std::string> args;
};

TEST_F(Examples, ReceiverBoxesRunCleanlyAndLockInTheSimulator)
{
    const std::vector<std::string> scenario = {"--duration", "1h", "--offset", "0.5",
                                               "--freq",     "10ppm", "--seed", "3"};
    private_dev_and_plugins();
    const std::vector<SimBox> boxes = {
        {"dcf77.conf", {"--pps", "/dev/pps0:dcf77"}},
        {"gps.conf", {"--m12", "/dev/ttyS0:pps=/dev/pps0"}},
        // Today: the receiver's dates must not be earlier than the build's.
        {"gps-hat.conf",
         {"--nmea", "/dev/serial0:pps=/dev/pps0", "--start", "@" + std::to_string(time(nullptr))}},
        {"mixed.conf", {"--pps", "/dev/pps0:dcf77", "--m12", "/dev/ttyS0:pps=/dev/pps1"}},
    };
    for (const SimBox &b : boxes) {
        SCOPED_TRACE(b.conf);
        auto sim = [&](const std::string &conf) {
            std::vector<std::string> argv = {harness::build_dir() + "/sim/horlosim", "-f", conf};
            argv.insert(argv.end(), b.args.begin(), b.args.end());
            argv.insert(argv.end(), scenario.begin(), scenario.end());
            return harness::run_program(argv, 120s);
        };
        harness::ProgramResult base = sim("/tmp/empty.conf");
        harness::ProgramResult run = sim(kExamples + b.conf);
        ASSERT_EQ(base.status, 0) << base.err;
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(extra_lines(run.err, base.err, simulator_only), "");
        auto s = summary_of(run.out);
        EXPECT_NE(s["time_to_utc_lock"], "never") << run.out;
        EXPECT_EQ(s["final_state"], "<utc_lock>") << run.out;
    }
}

// The servers of the NTP-only box answer nobody here: their addresses are
// this network's own, so the polls reach the daemon itself, which does not
// answer while it is not locked.
TEST_F(Examples, NtpOnlyBoxRunsCleanlyAndPollsItsServers)
{
    for (const char *addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        harness::ProgramResult r = harness::run_program(
            {"/usr/sbin/ip", "address", "add", std::string(addr) + "/32", "dev", "lo"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // What the daemon wrote up to the first polls, and then its listing.
    auto daemon = [](const std::string &conf, std::string *servers) {
        harness::Daemon d({"-d", "-f", conf});
        d.wait_stderr("Closing fd", 5s);
        d.drain(1500ms);
        std::string before = d.err();
        d.send("show ntpv4 0\n");
        for (int i = 0; i < 250 && d.err().find("0> ", before.size()) == std::string::npos; i++)
            d.drain(20ms);
        if (servers)
            *servers = d.err().substr(before.size());
        return before;
    };
    std::string base = daemon("/tmp/empty.conf", nullptr);
    std::string servers;
    std::string run = daemon(kExamples + "ntp-only.conf", &servers);
    EXPECT_EQ(extra_lines(run, base), "") << run;
    for (const char *addr : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        SCOPED_TRACE(addr);
        EXPECT_NE(servers.find(std::string("NAME ") + addr + "\n" + addr + ":123 "),
                  std::string::npos)
            << servers;
    }
}

} // namespace
