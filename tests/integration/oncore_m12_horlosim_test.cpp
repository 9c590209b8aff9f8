// horlosim --m12: the receiver model behind a simulated serial line in
// simulated time -- a run that is the same to the byte every time, also on
// a busy machine, and the options it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

// The limit of 60 s is real time, while --duration counts simulated time; a run of 20 simulated
// minutes has to fit in it.
harness::ProgramResult horlosim(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {HORLOSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, 60s);
}

// Returns the text after "key: " up to the end of its line, or an empty string if the key is
// absent. The newline in front keeps a key from matching the tail of a longer one.
std::string summary_value(const std::string &out, const std::string &key)
{
    size_t at = out.find("\n" + key + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the newline, the key, the colon and the space: for "final_state" that is 11 + 3 = 14
    // characters.
    at += key.size() + 3;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(OncoreM12Horlosim, TheReceiverDisciplinesTheClockTheSameWayEveryRun)
{
    harness::enter_namespaces();
    std::string conf = harness::write_file("/tmp/m12.conf",
                                           "m12 0 pps device /dev/pps0\n"
                                           "m12 0 serial /tmp/gps\n");
    // Bad frames and a silence put the framer and the watchdog in the run.
    std::vector<std::string> args = {"-f", conf, "--m12",
                                     "/tmp/gps:pps=/dev/pps0,jitter=1e-6,badsum=30,garbage=40,silence=7,silence-at=200",
                                     "--offset", "1", "--freq", "25ppm", "--duration", "20m"};
    // The two runs differ only in the trace's path, so any difference in output or trace comes
    // from the simulation itself.
    auto run = [&](const std::string &trace) {
        std::vector<std::string> with = args;
        with.insert(with.end(), {"--trace", trace});
        return horlosim(with);
    };
    harness::ProgramResult a = run("/tmp/a.csv"), b = run("/tmp/b.csv");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    const std::string trace = harness::read_file("/tmp/a.csv");
    // 20 minutes are 1200 s, so this asks for more than 48000 bytes, 40 for each simulated second.
    // Without it two empty traces would pass as equal.
    EXPECT_GT(trace.size(), 1200u * 40);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not both
    // traces.
    EXPECT_TRUE(trace == harness::read_file("/tmp/b.csv")) << "the traces differ";
    EXPECT_EQ(summary_value(a.out, "m12_configurations"), "2") << a.out;
    EXPECT_EQ(summary_value(a.out, "m12_time_to_sync_wait"), "12") << a.out;
    EXPECT_EQ(summary_value(a.out, "final_source"), "m12_0") << a.out;
    EXPECT_EQ(summary_value(a.out, "final_state"), "<utc_lock>") << a.out;
    EXPECT_LT(std::stod(summary_value(a.out, "offset_rms_second_half")), 5e-6) << a.out;
    // The line is the simulator's own: nothing is made at its path.
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link left at the path would be
    // noticed.
    EXPECT_NE(lstat("/tmp/gps", &st), 0);
}

TEST(OncoreM12Horlosim, BadReceiverOptionsAndPathsAreRefused)
{
    harness::enter_namespaces();
    struct refusal_case {
        std::vector<std::string> args;
        const char *message;
    };
    // The third case lacks a path, so its message quotes the whole argument. In the last the
    // options differ, yet the path alone makes it a repeat.
    const refusal_case cases[] = {
        {{"--m12", "/tmp/gps:bogus=1"}, "--m12 /tmp/gps: unknown receiver option \"bogus\""},
        {{"--m12", "/tmp/gps:jitter=1"}, "--m12 /tmp/gps: bad receiver option \"jitter=1\""},
        {{"--m12", ":jitter=1e-6"}, "--m12: want PATH[:key=value,...]: \":jitter=1e-6\""},
        {{"--m12", "/tmp/gps", "--m12", "/tmp/gps:jitter=1e-6"}, "--m12 /tmp/gps: given twice"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // A short run, so that a case accepted by mistake ends soon and fails on its status.
        args.insert(args.end(), {"--duration", "10"});
        harness::ProgramResult r = horlosim(args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
    }
}

} // namespace
