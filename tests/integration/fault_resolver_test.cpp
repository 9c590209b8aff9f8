// The resolver failing: names that do not resolve and lookups that cannot
// even start (no descriptor left for their pipe).  Each requester says so
// in its own words, the daemon goes on serving, and once the name resolves
// or descriptors are back the same commands work.  Names come from a hosts
// file of the test's own (bind-mounted in its mount namespace, looked up
// in files only), so nothing is ever asked of a name server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "netpeer.h"
#include "udpcollector.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *HOSTS = "/tmp/fault_resolver.hosts";

void bind_over(const std::string &file, const char *target)
{
    ASSERT_EQ(mount(file.c_str(), target, nullptr, MS_BIND, nullptr), 0)
        << target << ": " << strerror(errno);
}

void add_host(const std::string &line)
{
    std::ofstream(HOSTS, std::ios::app) << line << "\n";
}

// A mode-3 request from the daemon on the peer's NTP port within the wait.
bool polled(int fd, std::chrono::milliseconds wait)
{
    auto end = std::chrono::steady_clock::now() + wait;
    unsigned char buf[1024];
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 48 && (buf[0] & 7) == 3)
            return true;
    }
    return false;
}

// The lowest descriptor number the process does not use.
int lowest_free_fd(pid_t pid)
{
    std::set<int> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                used.insert(atoi(e->d_name));
        closedir(d);
    }
    int n = 0;
    while (used.count(n))
        n++;
    return n;
}

void limit_descriptors(pid_t pid, rlim_t n)
{
    struct rlimit r = {n, 4096};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &r, nullptr), 0) << strerror(errno);
}

class FaultResolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::enter_namespaces();
        harness::write_file(HOSTS, "127.0.0.1 localhost\n");
        bind_over(HOSTS, "/etc/hosts");
        bind_over(harness::write_file("/tmp/fault_resolver.nsswitch", "hosts: files\n"),
                  "/etc/nsswitch.conf");
        console_ = std::make_unique<harness::Console>();
    }

    bool serving()
    {
        return console_->cmd("show telnet").find("Telnet server on port 123 is") !=
                   std::string::npos &&
               console_->running();
    }

    std::unique_ptr<harness::Console> console_;
};

TEST_F(FaultResolver, NamesThatDoNotResolveAreReportedUntilTheyDo)
{
    harness::PeerNet net;
    int peer = net.udp_socket(123);
    ASSERT_GE(peer, 0);

    size_t from = console_->mark();
    console_->cmd("record collector.test");
    EXPECT_TRUE(console_->said("failed to resolve address for record (-2 Name or service not known)", from));
    from = console_->mark();
    console_->cmd("record 127.0.0.1 no-such-service");
    EXPECT_TRUE(console_->said("failed to resolve address for record (-8 ", from));
    from = console_->mark();
    console_->cmd("rrrd host collector.test");
    EXPECT_TRUE(console_->said("failed to resolve address for record (-2 Name or service not known)", from));
    // A server whose name fails is only tried again later; it is not polled.
    console_->cmd("ntpv4 0 server clock.test poll 1");
    EXPECT_NE(console_->daemon().wait_stdout("Resolved(clock.test, ntp, 0, 2, 2): Error -2").find(
                  "Resolved(clock.test, ntp, 0, 2, 2): Error -2"),
              std::string::npos);
    EXPECT_FALSE(polled(peer, 1500ms));
    EXPECT_TRUE(serving());

    add_host(std::string(harness::PEER_ADDR) + " clock.test");
    add_host("127.0.0.1 collector.test");
    from = console_->mark();
    console_->cmd("record collector.test");
    console_->cmd("ntpv4 0 server clock.test poll 1");
    EXPECT_TRUE(polled(peer, 5s)) << "the server is polled once its name resolves";
    console_->daemon().drain(200ms);
    EXPECT_EQ(console_->daemon().err().find("failed to resolve", from), std::string::npos)
        << console_->daemon().err().substr(from);
    EXPECT_TRUE(serving());
    close(peer);
}

TEST_F(FaultResolver, LookupsThatCannotStartAreReportedAndWorkAgainAfterwards)
{
    harness::UdpCollector collector;
    std::string dst = "record 127.0.0.1 " + std::to_string(collector.port());
    console_->cmd(dst); // the shared socket exists from now on
    console_->daemon().drain(300ms);
    pid_t pid = console_->daemon().pid();

    limit_descriptors(pid, static_cast<rlim_t>(lowest_free_fd(pid)));
    std::string a = console_->cmd(dst);
    EXPECT_NE(a.find("pipe(2) failed: Too many open files"), std::string::npos) << a;
    EXPECT_NE(a.find("Failed..."), std::string::npos) << a;
    a = console_->cmd("telnet");
    EXPECT_NE(a.find("DNS resolver failed"), std::string::npos) << a;
    size_t from = console_->mark();
    console_->cmd("ntpv4 0 server 127.0.0.1 poll 1");
    EXPECT_TRUE(console_->said("): resolver failed", from)) << console_->daemon().err().substr(from);
    EXPECT_TRUE(serving());

    limit_descriptors(pid, 1024);
    from = console_->mark();
    console_->cmd("telnet");
    for (int i = 0; i < 50 && console_->cmd("show telnet").find("enabled") == std::string::npos; i++)
        console_->daemon().drain(100ms);
    EXPECT_NE(console_->cmd("show telnet").find("enabled"), std::string::npos);
    console_->cmd("ntpv4 0 server 127.0.0.1 poll 1");
    EXPECT_TRUE(console_->said("SHMEM tag 50415254", from)) << console_->daemon().err().substr(from);
    EXPECT_TRUE(serving());
}

} // namespace
