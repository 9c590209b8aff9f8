// NTP servers whose clocks run ahead of or behind this machine's by a fixed
// offset, for tests of a daemon that polls them.  Their sockets belong to a
// peer namespace (netpeer.h), so that they and the daemon under test can both
// own UDP port 123.
#ifndef HORLO_TEST_NTPSERVERS_H
#define HORLO_TEST_NTPSERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "netpeer.h"

namespace harness {

// What a server says of itself in its answers: by default a synchronised
// stratum-1 server with reference "TEST"; a stratum of 0 with a kiss code
// as reference makes a kiss-o'-death.
struct ServerHeader {
    int leap = 0;
    int stratum = 1;
    std::string refid = "TEST";
};

class NtpServers {
public:
    // One server per offset (seconds, server clock minus this machine's),
    // at the peer side's addresses in order, PeerNet::peer_address(i);
    // server i answers with headers[i] where given.  Call
    // enter_namespaces() first.  Throws when the servers cannot be set up.
    // They stop on destruction, and by themselves after `lifetime_s`.
    explicit NtpServers(const std::vector<double> &offsets, int lifetime_s = 120,
                        const std::vector<ServerHeader> &headers = {});
    ~NtpServers();
    NtpServers(const NtpServers &) = delete;
    NtpServers &operator=(const NtpServers &) = delete;

    std::string address(size_t i) const;
    // Requests server i has answered so far.
    unsigned long answered(size_t i) const;
    const PeerNet &net() const { return net_; }

private:
    void stop();
    PeerNet net_;
    pid_t pid_ = -1;
    int ctl_ = -1; // our end of the control pipe; closing it stops them
    unsigned long *answered_ = nullptr; // per server, shared with them
    size_t servers_ = 0;
};

} // namespace harness

#endif
