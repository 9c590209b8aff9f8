// A second network namespace, joined to the test's own by a veth pair, where
// NTP peers run: Debian's chronyd and ntpdig as black boxes, or the harness's
// own offset-clock servers (ntpservers.h).  The test's side has two
// addresses, the peer side one or more, all from TEST-NET-1.
#ifndef HORLO_TEST_NETPEER_H
#define HORLO_TEST_NETPEER_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "program.h"

namespace harness {

constexpr const char *OWN_ADDR = "192.0.2.1";
constexpr const char *SECOND_ADDR = "192.0.2.3";
constexpr const char *PEER_ADDR = "192.0.2.2";

class PeerNet {
public:
    // Call after enter_namespaces(): the test's namespace gets its end of
    // the pair with OWN_ADDR and SECOND_ADDR, the new one lo and `peers`
    // addresses, peer_address(0) == PEER_ADDR first.
    explicit PeerNet(size_t peers = 1);
    ~PeerNet();
    PeerNet(const PeerNet &) = delete;
    PeerNet &operator=(const PeerNet &) = delete;

    // Runs a program to completion inside the peer namespace.
    ProgramResult run(std::vector<std::string> argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Starts a program inside the peer namespace with its output to `log`;
    // returns its process id.
    pid_t spawn(std::vector<std::string> argv, const std::string &log) const;
    // The i-th address of the peer side: PEER_ADDR, then 192.0.2.5, ...
    static std::string peer_address(size_t i);
    // A UDP socket of the peer namespace bound to addr:port.
    int udp_socket(int port = 0, const std::string &addr = PEER_ADDR) const;
    // A raw IPv4 socket of the peer namespace that sends whole IP packets
    // (IP_HDRINCL): datagrams with any source address.
    int raw_socket() const;
    // Gives the peer side the further address peer_address(i).
    void add_address(size_t i) const;

private:
    std::vector<std::string> inside(std::vector<std::string> argv) const;
    int socket_inside(int type, int protocol) const;
    pid_t holder_ = -1; // keeps the namespace alive; its /proc entry names it
};

// Sends an NTP client request from `fd` to addr:123 and waits for one
// answer; returns its 48 bytes and the address it came from, or an empty
// answer when none arrives in time.
struct NtpAnswer {
    std::vector<unsigned char> bytes;
    std::string from;
};
NtpAnswer ntp_query(int fd, const std::string &addr,
                    std::chrono::milliseconds wait = std::chrono::seconds(2));

// chronyd as an NTP server in the peer namespace: never touching the clock,
// with a configuration, pid file and log of its own below `dir`; at local
// stratum `stratum`, or with a stratum of 0 unsynchronised (no reference).
class Chronyd {
public:
    Chronyd(const PeerNet &net, const std::string &dir, int stratum,
            const std::vector<std::string> &extra = {});
    ~Chronyd();
    Chronyd(const Chronyd &) = delete;
    Chronyd &operator=(const Chronyd &) = delete;

    void start();
    void stop();
    // Waits until it answers NTP requests on PEER_ADDR.
    bool serving(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    const PeerNet &net_;
    std::string dir_, conf_;
    pid_t pid_ = -1;
};

// Stops a spawned process by its id and reaps it.
void stop_process(pid_t pid);

// The clock state the daemon last published in the status file, 0 if none.
int status_clock_state(const std::string &path = "/tmp/horlo.shmem");

} // namespace harness

#endif
