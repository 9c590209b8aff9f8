// horlo-exporter run as an operator runs it: against the status file of a
// locked simulated run, as a textfile for node_exporter, and as an HTTP
// endpoint that the real Prometheus scrapes, all inside the test's own
// network and mount namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

const std::string EXPORTER = EXPORTER_PATH;
const std::string HORLOSIM = HORLOSIM_PATH;

// A program running in the background for the length of a test; killed
// and reaped however the test ends.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &log)
    {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0)
            harness::exec_program(argv, out, out);
        close(out);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Stops it with SIGTERM; its exit status, or -1 when it did not end.
    int stop()
    {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

bool has_line(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// One HTTP exchange on a new connection: what came back before the server
// closed, or before `limit`.
std::string http(const std::string &request, int port = 9123, std::chrono::milliseconds limit = 3s)
{
    int fd = harness::tcp_connect("127.0.0.1", port);
    if (fd < 0)
        return "";
    harness::write_all(fd, request);
    std::string got;
    harness::read_into(fd, got, limit, harness::never);
    close(fd);
    return got;
}

std::string get(const std::string &path, const std::string &headers = "")
{
    return http("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
}

// Waits until the exporter answers on its port.
bool listening(int port = 9123)
{
    for (int i = 0; i < 100; i++) {
        int fd = harness::tcp_connect("127.0.0.1", port, 100ms);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class Exporter : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        char templ[] = "/tmp/exporter_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // Twenty simulated minutes of a clean DCF77 signal end locked.
        harness::write_file(path("dcf77.conf"), "dcf77 0 pps device /dev/pps0\n");
        harness::ProgramResult r = harness::run_program(
            {HORLOSIM, "-f", path("dcf77.conf"), "--pps", "/dev/pps0:dcf77", "--offset", "2",
             "--freq", "20ppm", "--duration", "20m", "--seed", "1", "--status-file", status()},
            60s, {"TMPDIR=" + dir_});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.out.find("final_state: <utc_lock>"), std::string::npos) << r.out;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string status() const { return path("horlo.shmem"); }

    std::string dir_;
};

TEST_F(Exporter, TextfileOfALockedRunPassesPromtool)
{
    const std::string promtool = harness::peer_program("prometheus", "usr/bin/promtool");
    const std::string out = path("horlo.prom");
    harness::ProgramResult r = harness::run_program({EXPORTER, "--textfile", out, status()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = harness::read_file(out);
    for (const char *l : {"horlo_status_file_readable 1", "horlo_clock_state{state=\"utc_lock\"} 1",
                          "horlo_pll_locked 1", "horlo_stratum 1", "horlo_leap_indicator 0",
                          "horlo_clock_steps_total 1",
                          "horlo_source_selected{name=\"dcf77_0\",type=\"dcf77\"} 1",
                          "horlo_source_state{name=\"dcf77_0\",type=\"dcf77\",state=\"utc\"} 1",
                          "horlo_source_losses_total{name=\"dcf77_0\",type=\"dcf77\"} 0"})
        EXPECT_TRUE(has_line(text, l)) << l << "\n" << text;
    EXPECT_NE(text.find("\nhorlo_system_offset_seconds "), std::string::npos) << text;
    EXPECT_NE(text.find("tau_seconds=\"64\"}"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (promtool.empty())
        GTEST_SKIP() << "promtool not unpacked (scripts/setup-tests.sh)";
    harness::ProgramResult check = harness::run_program({"/bin/sh", "-c", promtool + " check metrics < " + out});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The file at the path is replaced whole; a link there is replaced, not
// followed; a directory that does not exist leaves nothing behind.
TEST_F(Exporter, TextfileReplacesAtomically)
{
    const std::string victim = harness::write_file(path("victim"), "keep me\n");
    const std::string out = path("link.prom");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    harness::ProgramResult r = harness::run_program({EXPORTER, "--textfile", out, status()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::read_file(victim), "keep me\n");
    struct stat st {};
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    r = harness::run_program({EXPORTER, "--textfile", path("nodir/x.prom"), status()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nodir"), std::string::npos) << r.err;

    // Without a file named, the daemon's default (the service's file in
    // /run is not there).
    harness::write_file("/tmp/horlo.shmem", harness::read_file(status()));
    r = harness::run_program({EXPORTER, "--textfile", path("default.prom")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(harness::read_file(path("default.prom")), "horlo_status_file_readable 1"));
    unlink("/tmp/horlo.shmem");

    // No status file: the metrics say so, and the exit status too.
    r = harness::run_program({EXPORTER, "--textfile", path("none.prom"), path("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(harness::read_file(path("none.prom")), "horlo_status_file_readable 0"));
    // Nothing but the results is left in the directory.
    harness::ProgramResult ls = harness::run_program({"/bin/ls", "-A", dir_});
    EXPECT_EQ(ls.out.find(".XXXX"), std::string::npos);
    EXPECT_EQ(ls.out.find(".link.prom."), std::string::npos) << ls.out;
}

// HTTP on the default address: the metrics, OpenMetrics when asked for;
// 404, 405 and 431 for what is not a metrics request; silent and slow
// clients hold up nobody.
TEST_F(Exporter, ServesMetricsOnLoopbackAndResistsClumsyClients)
{
    Child exporter({EXPORTER, status()}, path("exporter.log"));
    ASSERT_TRUE(listening());

    std::string r = get("/metrics");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r;
    EXPECT_NE(r.find("\nhorlo_clock_state{state=\"utc_lock\"} 1\n"), std::string::npos) << r;
    const size_t body = r.find("\r\n\r\n") + 4;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - body) + "\r\n"), std::string::npos);

    r = get("/metrics?x=1", "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n");
    EXPECT_NE(r.find("Content-Type: application/openmetrics-text; version=1.0.0"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 6), "# EOF\n");
    EXPECT_NE(r.find("# UNIT horlo_system_offset_seconds seconds\n"), std::string::npos);

    EXPECT_EQ(http("HEAD /metrics HTTP/1.0\r\n\r\n").find("# HELP"), std::string::npos);
    struct Case {
        std::string request, status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "404"},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "404"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "405"},
        {"GET /metrics HTTP/2.0\r\n\r\n", "505"},
        {"nonsense\r\n\r\n", "400"},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http(c.request).substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 40);

    // More silent connections than the server has places, and one that
    // trickles its request: a scrape still comes through at once.
    std::vector<int> idle;
    for (int i = 0; i < 12; i++)
        idle.push_back(harness::tcp_connect("127.0.0.1", 9123));
    int slow = harness::tcp_connect("127.0.0.1", 9123);
    harness::write_all(slow, "GET /met");
    const auto t0 = std::chrono::steady_clock::now();
    r = get("/metrics");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    for (int fd : idle)
        close(fd);
    close(slow);

    // A client that asks and never reads: the server goes on serving.
    int sink = harness::tcp_connect("127.0.0.1", 9123);
    int small = 4096;
    setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 50; i++)
        harness::write_all(sink, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(get("/metrics").rfind("HTTP/1.1 200 OK", 0), 0u);
    close(sink);

    EXPECT_EQ(exporter.stop(), 0) << harness::read_file(path("exporter.log"));
}

// The real Prometheus scrapes the exporter and its query API returns the
// offset series.
TEST_F(Exporter, PrometheusScrapesTheOffset)
{
    const std::string prometheus = harness::peer_program("prometheus", "usr/bin/prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus not unpacked (scripts/setup-tests.sh)";
    Child exporter({EXPORTER, "--listen", "127.0.0.1:9124", status()}, path("exporter.log"));
    ASSERT_TRUE(listening(9124));
    harness::write_file(path("prometheus.yml"), "global:\n"
                                                "  scrape_interval: 1s\n"
                                                "  scrape_timeout: 1s\n"
                                                "scrape_configs:\n"
                                                "  - job_name: horlo\n"
                                                "    static_configs:\n"
                                                "      - targets: ['127.0.0.1:9124']\n");
    Child prom({prometheus, "--config.file=" + path("prometheus.yml"), "--storage.tsdb.path=" + path("tsdb"),
                "--web.listen-address=127.0.0.1:9090"},
               path("prometheus.log"));
    std::string answer;
    bool found = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!found && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(250ms);
        answer = http("GET /api/v1/query?query=horlo_system_offset_seconds HTTP/1.0\r\n\r\n", 9090);
        found = answer.find("\"__name__\":\"horlo_system_offset_seconds\"") != std::string::npos;
    }
    ASSERT_TRUE(found) << answer << "\n" << harness::read_file(path("prometheus.log"));
    EXPECT_NE(answer.find("\"job\":\"horlo\""), std::string::npos) << answer;
    // The state came across as OpenMetrics, labels and all.
    answer = http("GET /api/v1/query?query=horlo_clock_state%7Bstate%3D%22utc_lock%22%7D HTTP/1.0\r\n\r\n", 9090);
    EXPECT_NE(answer.find("\"1\"]"), std::string::npos) << answer;
    answer = http("GET /api/v1/targets HTTP/1.0\r\n\r\n", 9090);
    EXPECT_NE(answer.find("\"health\":\"up\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"lastError\":\"\""), std::string::npos) << answer;
}

} // namespace
