// The real horlod (with -D) against m12sim, the receiver model, over a real
// pseudo-terminal: the receiver dialogue from <listen> to <sync_wait>, the
// GPS source disciplining the clock state to <utc_lock> and an NTP client
// served from it; a line that hangs up and the almanac cache between two
// receivers.  The receiver's other faults, and what follows them, the M12
// scenarios of horlosim show in simulated time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// m12sim in the background: its terminal's path, and what it reports.
class Receiver {
public:
    explicit Receiver(std::vector<std::string> options)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<std::string> args = {M12SIM_PATH};
            args.insert(args.end(), options.begin(), options.end());
            // Bounded: never outlives a broken test by long.
            args.push_back("duration=120");
            harness::exec_argv(args);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
        path_ = harness::read_until(out_, "\n", 10s);
        if (!path_.empty() && path_.back() == '\n')
            path_.pop_back();
    }
    ~Receiver()
    {
        stop();
        close(out_);
        close(err_);
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    const std::string &path() const { return path_; }
    std::string wait_err(const std::string &needle, std::chrono::milliseconds timeout)
    {
        auto end = clk::now() + timeout;
        while (err_text_.find(needle) == std::string::npos && clk::now() < end) {
            char buf[512];
            ssize_t n = read(err_, buf, sizeof buf);
            if (n > 0)
                err_text_.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(20ms);
        }
        return err_text_;
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string path_, err_text_;
};

const char *const PPS_FILE = "/tmp/m12.pps";

std::string config(const Receiver &rx, const std::string &more = "")
{
    return harness::write_file("/tmp/m12.conf",
                               "msg enable stderr debug m12 msg\n"
                               "m12 0 pps simulate " + std::string(PPS_FILE) + "\n"
                               "m12 0 serial " + rx.path() + "\n" + more);
}

// The state changes the daemon traced, in order.
std::vector<std::string> transitions(const std::string &err)
{
    static const std::regex line("M12: (<[a-z_]+>) -> (<[a-z_]+>)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[2]);
    return out;
}

bool contains_in_order(const std::vector<std::string> &seen, const std::vector<std::string> &want)
{
    size_t i = 0;
    for (const auto &s : seen)
        if (i < want.size() && s == want[i])
            i++;
    return i == want.size();
}

// User and system CPU seconds the process has used.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string v;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> v; i++)
        if (i == 14 || i == 15)
            ticks += std::stol(v);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until `needle` appears in the daemon's standard error after `from`.
bool wait_after(harness::Daemon &d, size_t from, const std::string &needle, std::chrono::seconds timeout)
{
    auto end = clk::now() + timeout;
    while (d.err().find(needle, from) == std::string::npos && clk::now() < end)
        d.drain(100ms);
    return d.err().find(needle, from) != std::string::npos;
}

const std::vector<std::string> WALK = {
    "<config>", "<start>", "<listen>", "<contact>", "<poll_status>", "<reset>",
    "<reset_wait>", "<test>", "<test_wait>", "<init>", "<sync_wait>",
};

TEST(OncoreM12Receiver, WalksToSyncWaitDisciplinesTheClockAndServesNtp)
{
    harness::enter_namespaces();
    Receiver rx({"pps=" + std::string(PPS_FILE), "jitter=20e-9"});
    ASSERT_FALSE(rx.path().empty());
    harness::Daemon d({"-d", "-f", config(rx, "msg enable stderr debug source\n")});

    d.wait_stderr("M12: <init> -> <sync_wait>", 40s);
    EXPECT_TRUE(contains_in_order(transitions(d.err()), WALK)) << d.err();
    d.wait_stderr(" -> <utc_lock>", 40s);
    ASSERT_NE(d.err().find("-> <utc_lock>"), std::string::npos) << d.err();
    EXPECT_NE(d.err().find("SourceDelta(m12_0), "), std::string::npos);

    d.send("source\n");
    std::string listing = d.wait_stderr("Source m12_0: votes 8.000000 flags <UTC> los 0/15 update 1 SELECTED", 10s);
    EXPECT_NE(listing.find("Source m12_0: votes 8.000000 flags <UTC> los 0/15 update 1 SELECTED"),
              std::string::npos) << listing;

    // An NTP client gets the GPS time: stratum 1, reference "GPS".  The
    // server answers from the second after the lock on.
    harness::ProgramResult q;
    for (int i = 0; i < 10 && q.status != 0; i++)
        q = harness::run_program({"/usr/bin/ntpdig", "-D", "5", "-t", "1", "127.0.0.1"}, 20s);
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    static const std::regex reply("\\n24 01 [0-9a-f ]*47 50 53 00 ");
    EXPECT_TRUE(std::regex_search(q.out + q.err, reply)) << q.out << q.err;
    EXPECT_NE((q.out + q.err).find(" s1 "), std::string::npos) << q.out << q.err;

}

TEST(OncoreM12Receiver, AnAlmanacIsCachedTheLineHangsUpAndANewLineUploadsIt)
{
    harness::enter_namespaces();
    const std::string cache = "/tmp/m12.alm";
    Receiver full({"pps=" + std::string(PPS_FILE), "almanac=full", "almanac-at=2"});
    harness::Daemon d({"-d", "-f", config(full, "m12 0 almanac " + cache + "\n")});
    d.wait_stdout("Got full almanac", 40s);
    std::string alm;
    for (int i = 0; i < 100 && alm.size() != 1122; i++) {
        d.drain(50ms);
        alm = harness::read_file(cache);
    }
    ASSERT_EQ(alm.size(), 1122u) << d.err();
    EXPECT_EQ(alm.substr(0, 6), "@@Cb\x05\x01");

    // The receiver goes away: its terminal hangs up.  The daemon closes the
    // port, neither spins on it nor dies, and its watchdog resets the
    // receiver into the void.
    size_t mark = d.err().size();
    full.stop();
    ASSERT_TRUE(wait_after(d, mark, "port closed", 20s)) << d.err().substr(mark);
    EXPECT_NE(d.err().find("m12 0 serial " + full.path() + ": ", mark), std::string::npos) << d.err().substr(mark);
    double before = cpu_seconds(d.pid());
    EXPECT_TRUE(wait_after(d, mark, "M12: <sync_wait> -> <reset>", 20s)) << d.err().substr(mark);
    EXPECT_LT(cpu_seconds(d.pid()) - before, 1.0);
    EXPECT_EQ(kill(d.pid(), 0), 0);

    // A new serial line reopens the dialogue, with a receiver that has lost
    // its almanac: it gets it back from the cache.
    Receiver empty({"pps=" + std::string(PPS_FILE) + ".2", "almanac=empty", "almanac-at=2"});
    mark = d.err().size();
    d.send("m12 0 pps simulate " + std::string(PPS_FILE) + ".2\nm12 0 serial " + empty.path() + "\n");
    std::string said = empty.wait_err("almanac pages uploaded: 34\n", 40s);
    EXPECT_NE(said.find("almanac pages uploaded: 34\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("almanac pages uploaded: 35"), std::string::npos) << said;
    EXPECT_TRUE(wait_after(d, mark, "M12: <init> -> <sync_wait>", 10s)) << d.err().substr(mark);
    EXPECT_TRUE(contains_in_order(transitions(d.err().substr(mark)),
                                  {"<config>", "<start>", "<listen>", "<contact>", "<poll_status>", "<reset>",
                                   "<reset_wait>", "<test>", "<test_wait>", "<init>", "<sync_wait>"}))
        << d.err().substr(mark);
}

} // namespace
