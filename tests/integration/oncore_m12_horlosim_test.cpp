// horlosim --m12: the receiver model behind a serial path in simulated time
// -- a run that is the same every time, and the options and paths it
// refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

harness::ProgramResult horlosim(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {HORLOSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(argv, 60s);
}

std::string summary_value(const std::string &out, const std::string &key)
{
    size_t at = out.find("\n" + key + ": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(OncoreM12Horlosim, TheReceiverDisciplinesTheClockTheSameWayEveryRun)
{
    harness::enter_namespaces();
    std::string conf = harness::write_file("/tmp/m12.conf",
                                           "m12 0 pps device /dev/pps0\n"
                                           "m12 0 serial /tmp/gps\n");
    std::vector<std::string> args = {"-f", conf, "--m12", "/tmp/gps:pps=/dev/pps0,jitter=1e-6",
                                     "--offset", "1", "--freq", "25ppm", "--duration", "20m"};
    harness::ProgramResult a = horlosim(args), b = horlosim(args);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(summary_value(a.out, "m12_time_to_sync_wait"), "12") << a.out;
    EXPECT_EQ(summary_value(a.out, "final_source"), "m12_0") << a.out;
    EXPECT_EQ(summary_value(a.out, "final_state"), "<utc_lock>") << a.out;
    EXPECT_LT(std::stod(summary_value(a.out, "offset_rms_second_half")), 5e-6) << a.out;
    // The link to the terminal goes with the run.
    struct stat st;
    EXPECT_NE(lstat("/tmp/gps", &st), 0);
}

struct refusal {
    const char *arg;
    const char *message;
};

TEST(OncoreM12Horlosim, BadReceiverOptionsAndOccupiedPathsAreRefused)
{
    harness::enter_namespaces();
    harness::write_file("/tmp/taken", "mine");
    const refusal cases[] = {
        {"/tmp/gps:bogus=1", "--m12 /tmp/gps: unknown receiver option \"bogus\""},
        {"/tmp/gps:jitter=1", "--m12 /tmp/gps: bad receiver option \"jitter=1\""},
        {":jitter=1e-6", "--m12: want PATH[:key=value,...]: \":jitter=1e-6\""},
        {"/nonexistent/gps", "--m12 /nonexistent/gps: No such file or directory"},
        {"/tmp/taken", "--m12 /tmp/taken: exists"},
    };
    for (const auto &c : cases) {
        harness::ProgramResult r = horlosim({"--m12", c.arg, "--duration", "10"});
        EXPECT_EQ(r.status, 2) << c.arg;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arg << ": " << r.err;
    }
    EXPECT_EQ(harness::read_file("/tmp/taken"), "mine");
}

} // namespace
