/*
 * Builds a second network namespace joined to the test's by a veth pair, and runs NTP peers in it.
 * A forked holder process keeps the namespace alive; commands enter it through nsenter, while
 * sockets are made in it by switching the calling thread over and back. Chronyd uses a PeerNet for
 * its process and must not outlive it, and ntp_query() shows when the server answers. Processes
 * started here are ended through stop_process().
 */
#include "netpeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace harness {

namespace {

constexpr const char *IP = "/usr/sbin/ip";
constexpr const char *NSENTER = "/usr/bin/nsenter";

void die(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

void must(const ProgramResult &r, const std::string &what)
{
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

std::string ns_path(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/net"; }

} // namespace

PeerNet::PeerNet(size_t peers)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        die("pipe");
    holder_ = fork();
    if (holder_ < 0)
        die("fork");
    if (holder_ == 0) {
        // The holder sleeps for ever, so the kernel must end it if the test dies without running
        // the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With this copy closed, a holder that dies early gives end of file below instead of a read
    // that never returns.
    close(ready[1]);
    char ok = 0;
    // Waits until unshare has happened: before that, the holder's /proc entry still names the
    // test's own namespace, and the peer end would stay on this side.
    if (read(ready[0], &ok, 1) != 1 || !ok) {
        close(ready[0]);
        throw std::runtime_error("peer namespace could not be made");
    }
    close(ready[0]);

    std::string pid = std::to_string(holder_);
    must(run_program({IP, "link", "add", "ntp-own", "type", "veth", "peer", "name", "ntp-peer",
                      "netns", pid}),
         "ip link add");
    must(run_program({IP, "addr", "add", std::string(OWN_ADDR) + "/24", "dev", "ntp-own"}), "ip addr");
    must(run_program({IP, "addr", "add", std::string(SECOND_ADDR) + "/24", "dev", "ntp-own"}), "ip addr");
    must(run_program({IP, "link", "set", "ntp-own", "up"}), "ip link set up");
    // The holder's fresh namespace has its own loopback, which starts down.
    must(run(inside({IP, "link", "set", "lo", "up"})), "peer lo");
    for (size_t i = 0; i < peers; i++)
        must(run(inside({IP, "addr", "add", peer_address(i) + "/24", "dev", "ntp-peer"})), "peer addr");
    must(run(inside({IP, "link", "set", "ntp-peer", "up"})), "peer link up");
}

PeerNet::~PeerNet()
{
    // Deleting one end deletes the pair at once; a dying namespace would
    // take its end away only later.
    run_program({IP, "link", "del", "ntp-own"});
    stop_process(holder_);
}

std::vector<std::string> PeerNet::inside(std::vector<std::string> argv) const
{
    argv.insert(argv.begin(), {NSENTER, "--net=" + ns_path(holder_), "--"});
    return argv;
}

ProgramResult PeerNet::run(std::vector<std::string> argv, std::chrono::milliseconds limit) const
{
    // Accepts a command already wrapped by inside() and does not wrap it twice.
    if (argv.empty() || argv[0] != NSENTER)
        argv = inside(argv);
    return run_program(argv, limit);
}

pid_t PeerNet::spawn(std::vector<std::string> argv, const std::string &log) const
{
    argv = inside(argv);
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // This setting survives exec, and nsenter replaces itself with the program, so both the
        // signal and the returned pid apply to the program itself.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0)
            _exit(127);
        exec_program(argv, out, out);
    }
    return pid;
}

std::string PeerNet::peer_address(size_t i)
{
    // .1 and .3 are this side's; the peer's further addresses start at .5.
    return i == 0 ? PEER_ADDR : "192.0.2." + std::to_string(i + 4);
}

int PeerNet::socket_inside(int type, int protocol) const
{
    // setns moves only the calling thread, hence thread-self: other threads stay where they are. A
    // socket belongs for good to the namespace it was created in, so it keeps working there after
    // the switch back.
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int peer = open(ns_path(holder_).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || peer < 0 || setns(peer, CLONE_NEWNET) < 0)
        die("setns into the peer namespace");
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    // Saved because setns and close below may overwrite the reason socket failed.
    int e = errno;
    if (setns(own, CLONE_NEWNET) < 0)
        die("setns back");
    close(own);
    close(peer);
    if (fd < 0) {
        errno = e;
        die("socket in the peer namespace");
    }
    return fd;
}

// IPPROTO_RAW is for sending only, and the caller supplies the IP header itself.
int PeerNet::raw_socket() const { return socket_inside(SOCK_RAW, IPPROTO_RAW); }

void PeerNet::add_address(size_t i) const
{
    must(run(inside({IP, "addr", "add", peer_address(i) + "/24", "dev", "ntp-peer"})), "peer addr");
}

int PeerNet::udp_socket(int port, const std::string &addr) const
{
    int fd = socket_inside(SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0)
        die("bind in the peer namespace to " + addr);
    return fd;
}

NtpAnswer ntp_query(int fd, const std::string &addr, std::chrono::milliseconds wait)
{
    // 0x23 is 00 100 011 in binary: no leap warning, version 4, mode 3 (client).
    unsigned char req[48] = {0x23};
    // Fills the low half of the transmit timestamp, bytes 40 to 47. The server returns that field
    // as originate, bytes 24 to 31, which ties an answer to this request; the | 1 keeps it from
    // being zero.
    uint32_t stamp = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
    memcpy(req + 44, &stamp, 4);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(123);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    NtpAnswer a;
    if (sendto(fd, req, sizeof(req), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 48)
        return a;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Worked out anew for each packet, so unrelated traffic cannot stretch the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        // Running out of time returns an answer with empty bytes, which is what serving() tests.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return a;
        unsigned char buf[1024];
        struct sockaddr_in from {};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        // Only the answer to this request: its originate is our transmit.
        if (n >= 48 && memcmp(buf + 24, req + 40, 8) == 0) {
            a.bytes.assign(buf, buf + 48);
            char text[INET_ADDRSTRLEN];
            a.from = inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            return a;
        }
    }
}

Chronyd::Chronyd(const PeerNet &net, const std::string &dir, int stratum,
                 const std::vector<std::string> &extra)
    : net_(net), dir_(dir), conf_(dir + "/chrony.conf")
{
    // A stratum of 0 or less leaves the local line out, so the server then has no time of its own
    // to offer. The two command settings turn off chronyd's UDP command port and its Unix command
    // socket.
    std::string text = (stratum > 0 ? "local stratum " + std::to_string(stratum) + "\n" : "") +
                       "allow\n"
                       "cmdport 0\n"
                       "bindcmdaddress /\n"
                       "pidfile " + dir + "/chronyd.pid\n";
    for (const auto &line : extra)
        text += line + "\n";
    write_file(conf_, text);
    start();
}

Chronyd::~Chronyd() { stop(); }

// Does nothing while a process is recorded. -d keeps chronyd in the foreground, so pid_ stays the
// daemon's, and -x keeps it from adjusting the system clock.
void Chronyd::start()
{
    if (pid_ < 0)
        // As root it keeps its credentials, and with them the signal that
        // ends it should the test die first.
        pid_ = net_.spawn({peer_program("chrony", "usr/sbin/chronyd"), "-x", "-d", "-u", "root",
                           "-f", conf_},
                          dir_ + "/chronyd.log");
}

void Chronyd::stop()
{
    stop_process(pid_);
    // Allows start() again with the same configuration, and makes a second stop() skip the signal.
    pid_ = -1;
    unlink((dir_ + "/chronyd.pid").c_str());
}

bool Chronyd::serving(std::chrono::milliseconds limit) const
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto end = std::chrono::steady_clock::now() + limit;
    bool ok = false;
    // Each try waits up to 200 ms for a reply, so the last one may end slightly after the limit.
    while (!ok && std::chrono::steady_clock::now() < end)
        ok = !ntp_query(fd, PEER_ADDR, std::chrono::milliseconds(200)).bytes.empty();
    close(fd);
    return ok;
}

void stop_process(pid_t pid)
{
    // kill gives 0 and negative numbers a wider meaning: 0 signals the caller's process group and
    // -1 every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // 200 rounds of 10 ms allow two seconds for an orderly end before SIGKILL.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Walks records that start with a 20-byte header holding tag and length in host byte order. The
// length counts the header too: a matching record of 76 bytes has 56 of payload, with the state at
// byte 68. An unreadable file or one without such a record gives 0.
int status_clock_state(const std::string &path)
{
    std::string f = read_file(path);
    size_t off = 0;
    while (off + 20 <= f.size()) {
        uint32_t tag, length;
        memcpy(&tag, f.data() + off, 4);
        memcpy(&length, f.data() + off + 4, 4);
        // A length below the header size would stall the walk or creep through the data, so it
        // ends here.
        if (length < 20)
            break;
        if (tag == 0x4e545000u && off + 20 + 56 <= f.size()) {
            int32_t state;
            memcpy(&state, f.data() + off + 20 + 48, 4);
            return state;
        }
        off += length;
    }
    return 0;
}

} // namespace harness
