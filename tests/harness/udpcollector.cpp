/*
 * Binds a loopback UDP socket and hands out its datagrams one at a time.
 */
#include "udpcollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

UdpCollector::UdpCollector() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    // The bind was to port 0, so the kernel chose the port; this reads it back.
    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
}

UdpCollector::~UdpCollector() { close(fd_); }

std::string UdpCollector::receive(int wait_ms)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return {};
    // Larger than any IPv4 datagram, so none is cut short. An empty datagram looks the same as a
    // timeout.
    std::string buf(70000, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

} // namespace harness
