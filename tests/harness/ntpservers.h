// NTP servers whose clocks run ahead of or behind this machine's by a fixed
// offset, for tests of a daemon that polls them.  They live in a network
// namespace of their own, reached from the test's namespace over a veth
// pair, so that they and the daemon under test can both own UDP port 123.
#ifndef HORLO_TEST_NTPSERVERS_H
#define HORLO_TEST_NTPSERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace harness {

class NtpServers {
public:
    // One server per offset (seconds, server clock minus this machine's),
    // at 10.123.0.2, 10.123.0.3, ...; this side of the pair is 10.123.0.1.
    // Call enter_namespaces() first.  Throws when the servers cannot be set
    // up.  They stop on destruction, and by themselves after `lifetime_s`.
    explicit NtpServers(const std::vector<double> &offsets, int lifetime_s = 120);
    ~NtpServers();
    NtpServers(const NtpServers &) = delete;
    NtpServers &operator=(const NtpServers &) = delete;

    std::string address(size_t i) const;

private:
    void stop();
    pid_t pid_ = -1;
    int ctl_ = -1; // our end of the control pipe; closing it stops them
};

} // namespace harness

#endif
