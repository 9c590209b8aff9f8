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

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

struct Result {
    int status = -1; // exit status; -1 when killed by a signal or the time limit
    std::string out, err;
};

// Reads both pipes until they close, `until` appears on standard error, or
// `limit` passes.
void collect(int out_fd, int err_fd, Result &r, std::chrono::milliseconds limit,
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

// Runs argv with the extra environment, standard input from /dev/null and a
// time limit; the program is searched in PATH.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           std::chrono::milliseconds limit = 60s)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    collect(out[0], err[0], r, limit);
    close(out[0]);
    close(err[0]);
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
        auto end = clk::now() + 2s;
        while (waitpid(pid, &st, WNOHANG) == 0 && clk::now() < end)
            usleep(10 * 1000);
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << argv[0] << " did not finish in time";
        }
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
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
    static Result installed_;
};

std::string Install::prefix_;
Result Install::installed_;

TEST_F(Install, ProgramsPagesAndUnitInTheirUsualPlaces)
{
    for (const char *rel : {"sbin/horlod", "bin/horlosim", "share/man/man8/horlod.8",
                            "share/man/man5/horlo.conf.5", "share/man/man1/horlosim.1",
                            "lib/systemd/system/horlod.service",
                            "share/doc/horlo/examples/horlo.conf"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(fs::is_regular_file(at(rel)));
    }
    for (const char *prog : {"sbin/horlod", "bin/horlosim"})
        EXPECT_EQ(access(at(prog).c_str(), X_OK), 0) << prog;
    // Only the installation's own files: nothing of the tests is installed.
    for (const auto &e : fs::recursive_directory_iterator(prefix_))
        EXPECT_EQ(e.path().string().find("test"), std::string::npos) << e.path();
}

TEST_F(Install, UnitRunsTheInstalledDaemonWithTheSystemConfiguration)
{
    std::string unit = harness::read_file(at("lib/systemd/system/horlod.service"));
    EXPECT_NE(unit.find("\nExecStart=" + at("sbin/horlod") + " -f /etc/horlo.conf\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find(" -D"), std::string::npos) << "the service steers the clock";

    // verify reads the unit and its manual pages; it never starts anything.
    Result r = run({"systemd-analyze", "verify", at("lib/systemd/system/horlod.service")},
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
        Result r = run({"man", "-l", "--warnings", e.path().string()}, {"MANWIDTH=80"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The page names itself in its header line.
        std::string name = e.path().stem().string();
        for (auto &c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.out.rfind(name + "(", 0), 0u) << r.out.substr(0, 200);
    }
}

TEST_F(Install, InstalledDaemonLoadsAPlugin)
{
    // A plug-in binds the daemon's exported symbols when it is opened, so
    // this fails if the installed daemon lost its dynamic symbol table.
    const std::string plugin = harness::build_dir() + "/tests/plugins/good";
    ASSERT_TRUE(fs::is_regular_file(plugin));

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
    std::string lines = "load " + plugin + "\ngood installed\nshow load\nhelp\n";
    ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(in[1]); // end of the terminal: the daemon keeps running on its timers

    Result r;
    // The terminal's end is announced after the last command has answered.
    collect(out[0], err[0], r, 10s, "Closing fd 0");
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    close(out[0]);
    close(err[0]);

    EXPECT_NE(r.err.find("0> good plug-in answers installed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0> load " + plugin + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0> good                 test plug-in\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("load failed"), std::string::npos) << r.err;
}

} // namespace
