// horlosim's simulated network, from the outside: the daemon's own NTP code
// polls simulated servers and answers a simulated client, a run is the same
// byte for byte each time (name lookups included), and options that will
// not do are refused before anything runs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch()
    {
        std::string templ = (fs::temp_directory_path() / "horlosim_ntp_test.XXXXXX").string();
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        dir_ = templ;
        fs::create_directories(dir_ + "/tmp");
    }
    ~Scratch() { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

harness::ProgramResult run_sim(const Scratch &s, std::vector<std::string> args)
{
    args.insert(args.begin(), HORLOSIM_PATH);
    harness::ProgramResult r = harness::run_program(args, std::chrono::seconds(60), {"TMPDIR=" + s.path("tmp")});
    EXPECT_FALSE(r.timed_out);
    return r;
}

// Servers of both families, jitter on every path: the same seed gives the
// same run.
std::vector<std::string> ntp_args(const Scratch &s, const std::string &seed, const std::string &trace)
{
    const std::string conf = harness::write_file(s.path("ntp.conf"),
                                                 "ntpv4 0 server 192.0.2.11 poll 2\n"
                                                 "ntpv4 0 server 2001:db8::12 poll 2\n"
                                                 "ntpv4 0 server 192.0.2.13 poll 4\n");
    return {"-f", conf, "--offset", "0.2", "--freq", "15ppm", "--duration", "1h", "--seed", seed,
            "--ntp", "192.0.2.11:jitter=2e-4", "--ntp", "[2001:db8::12]:jitter=2e-4,delay=0.03",
            "--ntp", "192.0.2.13:jitter=1e-3", "--ntp-client", "7", "--trace", s.path(trace)};
}

TEST(HorlosimNtp, TheSameSeedGivesTheSameRunByteForByte)
{
    Scratch s;
    harness::ProgramResult a = run_sim(s, ntp_args(s, "5", "a.csv"));
    harness::ProgramResult b = run_sim(s, ntp_args(s, "5", "b.csv"));
    harness::ProgramResult c = run_sim(s, ntp_args(s, "6", "c.csv"));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(c.status, 0) << c.err;
    // The daemon followed the servers and answered the client.
    EXPECT_NE(a.out.find("final_state: <utc_lock>\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("source_2001:db8::12_state: <UTC>\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("served_requests: 514\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("served_replies: 51"), std::string::npos) << "all but a few before the lock";
    EXPECT_EQ(a.out.find("no network service"), std::string::npos) << a.out;
    EXPECT_EQ(a.err.find("no network service"), std::string::npos) << a.err;
    const std::string ta = harness::read_file(s.path("a.csv"));
    EXPECT_TRUE(ta == harness::read_file(s.path("b.csv")));
    EXPECT_EQ(a.out, b.out);
    EXPECT_FALSE(ta == harness::read_file(s.path("c.csv"))) << "the path jitter follows the seed";
}

TEST(HorlosimNtp, OptionsThatWillNotDoExitTwoWithTheReason)
{
    Scratch s;
    struct bad {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--ntp", "192.0.2.1"}, "--ntp 192.0.2.1: the daemon's own address"},
        {{"--ntp", "192.0.2.11", "--ntp", "192.0.2.11:jitter=1e-3"}, "--ntp 192.0.2.11: given twice"},
        {{"--ntp", "ntp.example.org"}, "--ntp: want a numeric address"},
        {{"--ntp", "192.0.2.11:leap=sometimes"}, "bad server option \"leap=sometimes\""},
        {{"--ntp-client", "0"}, "--ntp-client: want the seconds between requests"},
        {{"--ntp-client", "5", "--ntp-client", "7"}, "--ntp-client: given twice"},
        {{"--ntp", "192.0.2.2", "--ntp-client", "5"}, "--ntp-client: its address 192.0.2.2 is taken"},
    };
    for (const bad &c : cases) {
        harness::ProgramResult r = run_sim(s, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
}

// Not even a name server is asked: a name is not found, at once, where
// the hosts file or a name server would have answered.
TEST(HorlosimNtp, NamesAreNotLookedUp)
{
    Scratch s;
    const std::string conf = harness::write_file(s.path("names.conf"), "ntpv4 0 server localhost poll 2\n"
                                                                         "ntpv4 0 server 127.0.0.1 poll 2\n");
    harness::ProgramResult r = run_sim(s, {"-f", conf, "--duration", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ntpv4 server localhost: Name or service not known; trying again in 287 s"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("ntpv4 server 127.0.0.1:"), std::string::npos) << "an address is taken: " << r.err;
}

// A plug-in binds to the executable's socket calls too: the NTP plug-in
// loaded beside the built-in module finds the NTP port of the simulated
// network taken (by the built-in instance), where on the machine's it would
// have bound the real one.  Run in a network namespace of its own all the
// same, so that a fault here could reach no network.
TEST(HorlosimNtp, APlugInsSocketsAreOnTheSimulatedNetworkToo)
{
    FILE *p = popen("nm -D --defined-only '" HORLOSIM_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::string symbols;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        symbols += buf;
    ASSERT_EQ(pclose(p), 0);
    for (const char *name : {" socket\n", " bind\n", " sendto\n", " sendmmsg\n", " recvmmsg\n", " close\n"})
        EXPECT_NE(symbols.find(std::string(" T") + name), std::string::npos) << name;

    Scratch s;
    const std::string conf = harness::write_file(s.path("plugin.conf"), "load " HORLO_NTPV4_PATH "\n");
    harness::ProgramResult r = harness::run_program(
        {"/usr/bin/unshare", "--net", HORLOSIM_PATH, "-f", conf, "--duration", "10"}, std::chrono::seconds(60),
        {"TMPDIR=" + s.path("tmp")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bind() failed, no network service.: Address already in use"), std::string::npos)
        << r.err;
}

} // namespace
