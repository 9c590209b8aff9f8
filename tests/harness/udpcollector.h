// A UDP socket on 127.0.0.1 with an ephemeral port, standing in for a
// record or RRD collector.
#ifndef HORLO_TEST_UDPCOLLECTOR_H
#define HORLO_TEST_UDPCOLLECTOR_H

#include <string>

namespace harness {

class UdpCollector {
public:
    UdpCollector();
    ~UdpCollector();
    UdpCollector(const UdpCollector &) = delete;
    UdpCollector &operator=(const UdpCollector &) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    // One datagram, or an empty text when none arrives within the wait.
    std::string receive(int wait_ms = 2000);
    // True when nothing arrives within a short wait.
    bool quiet() { return receive(50).empty(); }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace harness

#endif
