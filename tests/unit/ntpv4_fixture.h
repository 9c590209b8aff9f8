// What the NTPv4 unit tests share: the set-up of a suite and loopback UDP
// sockets of the test's own network namespace.
#ifndef HORLO_TEST_NTPV4_FIXTURE_H
#define HORLO_TEST_NTPV4_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.h"
#include "../../main/internal.h"

namespace ntpv4_test {

// A network and mount namespace of the suite's own (port 123, the status
// file), and the log tree, whose warnings stay out of the system log.
inline void suite_setup()
{
    harness::enter_namespaces();
    init_config(evContext{});
    init_log(evContext{});
    Lwarn->flags &= ~LOG_F_SYSLOG;
    Lerror->flags &= ~LOG_F_SYSLOG;
}

inline struct sockaddr_in inet(const char *ip, int port)
{
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to ip and an ephemeral port.
inline int udp(const char *ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = inet(ip, 0);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    return fd;
}

} // namespace ntpv4_test

#endif
