// "cmake --install" into a temporary prefix, then the installed pieces as an
// operator meets them: the daemon (always -D) loading a plug-in, the manual
// pages rendered by man(1), the systemd unit checked by systemd-analyze.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

struct Output {
    std::string out, err;
};

// Reads both pipes until they close, `until` appears on standard error, or
// `limit` passes.
void collect(int out_fd, int err_fd, Output &r, std::chrono::milliseconds limit,
             const std::string &until = "")
{
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    auto end = clk::now() + limit;
    while ((p[0].fd >= 0 || p[1].fd >= 0) && clk::now() < end &&
           (until.empty() || r.err.find(until) == std::string::npos)) {
        if (poll(p, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            else
                p[i].fd = -1;
        }
    }
}

// Runs a program found in PATH, with extra environment variables.
harness::ProgramResult run(std::vector<std::string> argv, const std::vector<std::string> &env = {})
{
    argv.insert(argv.begin(), env.begin(), env.end());
    argv.insert(argv.begin(), "/usr/bin/env");
    return harness::run_program(argv, 60s);
}

class Install : public ::testing::Test {
protected:
    // One installation for the whole suite, into the test's private /tmp.
    static void SetUpTestSuite()
    {
        harness::enter_namespaces();
        std::string templ = "/tmp/horlo-install.XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        prefix_ = templ;
        installed_ = run({"cmake", "--install", harness::build_dir(), "--prefix", prefix_});
    }
    static void TearDownTestSuite() { fs::remove_all(prefix_); }

    void SetUp() override { ASSERT_EQ(installed_.status, 0) << installed_.out << installed_.err; }

    static std::string at(const std::string &rel) { return prefix_ + "/" + rel; }

    static std::string prefix_;
    static harness::ProgramResult installed_;
};

std::string Install::prefix_;
harness::ProgramResult Install::installed_;

TEST_F(Install, TheMixedExampleLoadsThePluginOfThisInstallation)
{
    const std::string conf = harness::read_file(at("share/doc/horlo/examples/mixed.conf"));
    EXPECT_NE(conf.find("\nload " + prefix_ + "/lib/horlo/horlo.quorum\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("/usr/local"), std::string::npos) << conf;
}

TEST_F(Install, ProgramsPagesAndUnitInTheirUsualPlaces)
{
    for (const char *rel :
         {"sbin/horlod", "bin/horlosim", "bin/m12sim", "bin/shmview", "bin/horlo", "bin/horlo-exporter",
          "bin/horlo-plot", "lib/horlo/horlo.dcf77",
          "lib/horlo/horlo.ntpv4", "lib/horlo/horlo.oncore_m12", "lib/horlo/horlo.quorum",
          "share/man/man8/horlod.8", "share/man/man5/horlo.conf.5", "share/man/man1/horlosim.1",
          "share/man/man1/m12sim.1", "share/man/man1/shmview.1", "share/man/man1/horlo.1",
          "share/man/man1/horlo-exporter.1", "share/man/man1/horlo-plot.1",
          "lib/systemd/system/horlod.service", "share/doc/horlo/examples/ntp-only.conf"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(fs::is_regular_file(at(rel)));
    }
    for (const char *prog : {"sbin/horlod", "bin/horlosim", "bin/m12sim", "bin/shmview", "bin/horlo",
                             "bin/horlo-exporter", "bin/horlo-plot"})
        EXPECT_EQ(access(at(prog).c_str(), X_OK), 0) << prog;
    // Only the installation's own files: nothing of the tests is installed.
    for (const auto &e : fs::recursive_directory_iterator(prefix_))
        EXPECT_EQ(e.path().string().find("test"), std::string::npos) << e.path();
}

TEST_F(Install, UnitRunsTheInstalledDaemonWithTheSystemConfiguration)
{
    std::string unit = harness::read_file(at("lib/systemd/system/horlod.service"));
    EXPECT_NE(unit.find("\nExecStart=" + at("sbin/horlod") +
                        " -f /etc/horlo.conf -S /run/horlod/horlo.shmem\n"),
              std::string::npos)
        << unit;
    // The status file's directory is the unit's own, made by systemd for root.
    EXPECT_NE(unit.find("\nRuntimeDirectory=horlod\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find(" -D"), std::string::npos) << "the service steers the clock";

    // verify reads the unit and its manual pages; it never starts anything.
    harness::ProgramResult r = run({"systemd-analyze", "verify", at("lib/systemd/system/horlod.service")},
                   {"MANPATH=" + at("share/man")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(Install, EveryManualPageRendersWithoutWarnings)
{
    for (const auto &e : fs::recursive_directory_iterator(at("share/man"))) {
        if (!e.is_regular_file())
            continue;
        SCOPED_TRACE(e.path().string());
        harness::ProgramResult r = run({"man", "-l", "--warnings", e.path().string()}, {"MANWIDTH=80"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The page names itself in its header line.
        std::string name = e.path().stem().string();
        for (auto &c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.out.rfind(name + "(", 0), 0u) << r.out.substr(0, 200);
    }
}

TEST_F(Install, InstalledDaemonRunsTheInstalledPlugins)
{
    // A plug-in binds the daemon's exported symbols when it is opened, so
    // this fails if the installed daemon lost its dynamic symbol table.
    std::string lines;
    std::vector<std::string> plugins;
    for (const auto &e : fs::directory_iterator(at("lib/horlo"))) {
        plugins.push_back(e.path().string());
        lines += "load " + e.path().string() + "\n";
    }
    ASSERT_NE(std::find(plugins.begin(), plugins.end(), at("lib/horlo/horlo.quorum")),
              plugins.end());
    lines += "msg enable stderr debug quorum\n";

    int in[2], out[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const std::string horlod = at("sbin/horlod");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(horlod.c_str(), horlod.c_str(), "-d", "-D", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

    // The installed selector decides at the next tick: nobody votes yet.
    Output r;
    const std::string decision = "quorum: no majority, best 0 of 0 votes\n";
    collect(out[0], err[0], r, 10s, decision);
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    for (int fd : {in[1], out[0], err[0]})
        close(fd);

    EXPECT_NE(r.err.find(decision), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("load failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

} // namespace
