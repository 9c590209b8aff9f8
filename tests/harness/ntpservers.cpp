/*
 * Answers NTP requests from a forked child whose clocks are this machine's plus a fixed offset per
 * server. The constructor opens one socket per offset in the peer namespace, maps the counters and
 * forks; the child polls the sockets and replies, while the parent keeps only the counters and the
 * write end of a control pipe. stop() closes that pipe, kills and reaps the child, and unmaps the
 * counters last.
 */
#include "ntpservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace harness {

namespace {

constexpr size_t NTP_LEN = 48;
constexpr uint64_t NTP_UNIX_EPOCH = 2208988800ULL;
constexpr int64_t NS = 1000000000LL;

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
    // Scales the nanoseconds to units of 1/2^32 s: 500000000 becomes 0x80000000. The shift cannot
    // overflow, as ns stays below 2^30.
    put32(b + 4, (uint32_t)(((uint64_t)ns << 32) / NS));
}

// A server's answer to a client (mode 3) or symmetric-active (mode 1)
// request with the header `h`, its clock `offset_ns` off.  Counts what it
// answered.
void answer(int fd, int64_t offset_ns, const ServerHeader &h, unsigned long *answered)
{
    unsigned char req[1024], rep[NTP_LEN] = {};
    struct sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, req, sizeof req, 0, (struct sockaddr *)&from, &fl);
    // Read before the request is checked, so that the receive stamp stays close to the arrival.
    const int64_t received = now_ns() + offset_ns;
    if (n < (ssize_t)NTP_LEN)
        return;
    const int mode = req[0] & 7, version = (req[0] >> 3) & 7;
    if (mode != 3 && mode != 1)
        return;
    // A client (3) is answered as server (4), a symmetric-active peer (1) as symmetric-passive
    // (2), in the request's own version: leap 0, version 4, mode 3 give 0x24.
    rep[0] = (unsigned char)(h.leap << 6 | version << 3 | (mode == 3 ? 4 : 2));
    rep[1] = (unsigned char)h.stratum;
    rep[2] = req[2];
    rep[3] = (unsigned char)-20;
    put32(rep + 8, 7); // root dispersion ~0.1 ms
    // Takes four bytes at most; a shorter refid is padded by the zeros already in rep.
    std::memcpy(rep + 12, h.refid.c_str(), std::min<size_t>(4, h.refid.size()));
    put_ntp(rep + 16, received);
    // The requester's transmit stamp goes back as the originate stamp, by which it matches the
    // answer to its request.
    std::memcpy(rep + 24, req + 40, 8);
    put_ntp(rep + 32, received);
    put_ntp(rep + 40, now_ns() + offset_ns);
    if (sendto(fd, rep, sizeof rep, 0, (struct sockaddr *)&from, fl) == (ssize_t)NTP_LEN)
        __atomic_add_fetch(answered, 1, __ATOMIC_RELAXED);
}

// Serves until the control pipe closes or the lifetime is over.
void serve(const std::vector<int> &fds, const std::vector<double> &offsets,
           const std::vector<ServerHeader> &headers, int ctl, int lifetime_s,
           unsigned long *answered)
{
    std::vector<struct pollfd> p;
    for (int fd : fds)
        p.push_back({fd, POLLIN, 0});
    // Last in the list, so p[i] belongs to fds[i] and p.back() is the pipe.
    p.push_back({ctl, POLLIN, 0});
    const int64_t end = now_ns() + lifetime_s * NS;
    while (now_ns() < end) {
        // Wakes at least once a second, so that the lifetime ends an idle server too.
        if (poll(p.data(), p.size(), 1000) < 0 && errno != EINTR)
            return;
        // Nothing is ever written to the pipe; the event is the hang-up when the parent closes its
        // end or dies.
        if (p.back().revents)
            return;
        for (size_t i = 0; i < fds.size(); i++)
            if (p[i].revents & POLLIN)
                answer(fds[i], std::llround(offsets[i] * 1e9),
                       i < headers.size() ? headers[i] : ServerHeader {}, &answered[i]);
    }
}

} // namespace

NtpServers::NtpServers(const std::vector<double> &offsets, int lifetime_s,
                       const std::vector<ServerHeader> &headers)
    : net_(offsets.size())
{
    std::vector<int> fds;
    for (size_t i = 0; i < offsets.size(); i++)
        fds.push_back(net_.udp_socket(123, address(i)));
    auto fail = [&](const char *what) {
        // Built before the close() calls, which may change errno.
        const std::string why = std::string(what) + ": " + strerror(errno);
        for (int fd : fds)
            close(fd);
        throw std::runtime_error(why);
    };
    servers_ = offsets.size();
    // Shared and anonymous, so the child's counts show in the parent; the pages start out as
    // zeros.
    void *counts = mmap(nullptr, servers_ * sizeof(unsigned long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (counts == MAP_FAILED)
        fail("mmap");
    answered_ = static_cast<unsigned long *>(counts);
    int ctl[2];
    if (pipe2(ctl, O_CLOEXEC) < 0)
        fail("pipe");
    pid_ = fork();
    if (pid_ < 0) {
        close(ctl[0]);
        close(ctl[1]);
        fail("fork");
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // With its own copy of the write end open, the child would never see the hang-up.
        close(ctl[1]);
        serve(fds, offsets, headers, ctl[0], lifetime_s, answered_);
        // Leaves without running the exit handlers and destructors inherited from the test.
        _exit(0);
    }
    close(ctl[0]);
    ctl_ = ctl[1];
    for (int fd : fds)
        close(fd);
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
    if (answered_)
        munmap(answered_, servers_ * sizeof(unsigned long));
    answered_ = nullptr;
}

std::string NtpServers::address(size_t i) const { return PeerNet::peer_address(i); }

unsigned long NtpServers::answered(size_t i) const
{
    return i < servers_ ? __atomic_load_n(&answered_[i], __ATOMIC_RELAXED) : 0;
}

} // namespace harness
