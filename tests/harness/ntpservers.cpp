#include "ntpservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "program.h"

namespace harness {

namespace {

constexpr const char *SUBNET = "10.123.0.";
constexpr const char *HOST_IF = "hq0";
constexpr const char *PEER_IF = "hq1";
constexpr size_t NTP_LEN = 48;
constexpr uint64_t NTP_UNIX_EPOCH = 2208988800ULL;
constexpr int64_t NS = 1000000000LL;

std::string ip_tool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

bool ip(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {ip_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, std::chrono::seconds(10)).status == 0;
}

int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * NS + t.tv_nsec;
}

void put32(unsigned char *b, uint32_t v)
{
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

void put_ntp(unsigned char *b, int64_t unix_ns)
{
    const int64_t sec = unix_ns / NS, ns = unix_ns % NS;
    put32(b, (uint32_t)((uint64_t)sec + NTP_UNIX_EPOCH));
    put32(b + 4, (uint32_t)(((uint64_t)ns << 32) / NS));
}

// A server's answer to a client (mode 3) or symmetric-active (mode 1)
// request: stratum 1, reference "TEST", its clock `offset_ns` off.
void answer(int fd, int64_t offset_ns)
{
    unsigned char req[1024], rep[NTP_LEN] = {};
    struct sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, req, sizeof req, 0, (struct sockaddr *)&from, &fl);
    const int64_t received = now_ns() + offset_ns;
    if (n < (ssize_t)NTP_LEN)
        return;
    const int mode = req[0] & 7, version = (req[0] >> 3) & 7;
    if (mode != 3 && mode != 1)
        return;
    rep[0] = (unsigned char)(version << 3 | (mode == 3 ? 4 : 2));
    rep[1] = 1;
    rep[2] = req[2];
    rep[3] = (unsigned char)-20;
    put32(rep + 8, 7); // root dispersion ~0.1 ms
    std::memcpy(rep + 12, "TEST", 4);
    put_ntp(rep + 16, received);
    std::memcpy(rep + 24, req + 40, 8);
    put_ntp(rep + 32, received);
    put_ntp(rep + 40, now_ns() + offset_ns);
    sendto(fd, rep, sizeof rep, 0, (struct sockaddr *)&from, fl);
}

int bind_server(const std::string &addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(123);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0)
        return -1;
    return fd;
}

// Serves until the control pipe closes or the lifetime is over.
void serve(const std::vector<int> &fds, const std::vector<double> &offsets, int ctl,
           int lifetime_s)
{
    std::vector<struct pollfd> p;
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    p.push_back({ctl, POLLIN, 0});
    const int64_t end = now_ns() + lifetime_s * NS;
    while (now_ns() < end) {
        if (poll(p.data(), p.size(), 1000) < 0 && errno != EINTR)
            return;
        if (p.back().revents)
            return;
        for (size_t i = 0; i < fds.size(); i++)
            if (p[i].revents & POLLIN)
                answer(fds[i], std::llround(offsets[i] * 1e9));
    }
}

// The servers' side: a network namespace of its own, the peer end of the
// pair with one address per server once the parent has made the pair.
[[noreturn]] void child(const std::vector<double> &offsets, int ctl, int ready, int lifetime_s)
{
    char go;
    if (unshare(CLONE_NEWNET) < 0 || write(ready, "n", 1) != 1 || read(ctl, &go, 1) != 1)
        _exit(1);
    std::vector<int> fds;
    for (size_t i = 0; i < offsets.size(); i++) {
        std::string a = std::string(SUBNET) + std::to_string(i + 2);
        if (!ip({"addr", "add", a + "/24", "dev", PEER_IF}))
            _exit(1);
    }
    if (!ip({"link", "set", PEER_IF, "up"}) || !ip({"link", "set", "lo", "up"}))
        _exit(1);
    for (size_t i = 0; i < offsets.size(); i++) {
        int fd = bind_server(std::string(SUBNET) + std::to_string(i + 2));
        if (fd < 0)
            _exit(1);
        fds.push_back(fd);
    }
    if (write(ready, "s", 1) != 1)
        _exit(1);
    close(ready);
    serve(fds, offsets, ctl, lifetime_s);
    _exit(0);
}

char read_byte(int fd)
{
    char c = 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1 || read(fd, &c, 1) != 1)
        return 0;
    return c;
}

} // namespace

NtpServers::NtpServers(const std::vector<double> &offsets, int lifetime_s)
{
    int ctl[2], ready[2];
    if (pipe2(ctl, O_CLOEXEC) < 0 || pipe2(ready, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid_ == 0) {
        close(ctl[1]);
        close(ready[0]);
        child(offsets, ctl[0], ready[1], lifetime_s);
    }
    close(ctl[0]);
    close(ready[1]);
    ctl_ = ctl[1];
    const bool in_netns = read_byte(ready[0]) == 'n';
    const bool linked = in_netns &&
        ip({"link", "add", HOST_IF, "type", "veth", "peer", "name", PEER_IF, "netns",
            std::to_string(pid_)}) &&
        ip({"addr", "add", std::string(SUBNET) + "1/24", "dev", HOST_IF}) &&
        ip({"link", "set", HOST_IF, "up"});
    if (linked && write(ctl_, "g", 1) == 1 && read_byte(ready[0]) == 's') {
        close(ready[0]);
        return;
    }
    close(ready[0]);
    stop();
    throw std::runtime_error("test NTP servers could not be set up");
}

NtpServers::~NtpServers() { stop(); }

void NtpServers::stop()
{
    if (ctl_ >= 0)
        close(ctl_);
    ctl_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string NtpServers::address(size_t i) const { return std::string(SUBNET) + std::to_string(i + 2); }

} // namespace harness
