/* A simulated UDP network in simulated time: the daemon's host, whose
 * sockets the daemon opens as it would on a machine, and hosts of models
 * (NTP servers, clients) at addresses of their own.  A datagram leaves at
 * the instant it is sent and arrives after the delay its sender gives; the
 * simulated event backend wakes the loop at that instant, so no datagram
 * waits for real time and none ever reaches a kernel or a real network.  A
 * socket's receive stamp is the simulated system clock at the arrival.
 *
 * The daemon's host has the addresses SIMNET_HOST4 and SIMNET_HOST6 and the
 * loopback addresses; its datagrams to an address no model holds are lost,
 * as are those that find no socket bound to their port or a full receive
 * queue.  Sockets are IPv4 or IPv6 datagram sockets; an IPv6 socket takes
 * IPv6 only.  Descriptor numbers are the kernel's (an eventfd each, never
 * readable), so they never collide with the process's other descriptors. */
#ifndef HORLO_SIMNET_H
#define HORLO_SIMNET_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>

#include "eventlib.h"

/* The daemon's host in the simulated network (documentation ranges). */
#define SIMNET_HOST4 "192.0.2.1"
#define SIMNET_HOST6 "2001:db8::1"

/* An address and port of either family, as the network keys them. */
struct simnet_addr {
    int family = 0;          /* AF_INET or AF_INET6 */
    uint8_t addr[16] = {};   /* 4 or 16 bytes, network order */
    uint16_t port = 0;       /* host order */
};
bool operator==(const simnet_addr &a, const simnet_addr &b);
/* "192.0.2.11" or "2001:db8::11" (or "[2001:db8::11]"), port 0; false
 * when the text is neither. */
bool simnet_parse_addr(const std::string &text, simnet_addr &a);
std::string simnet_addr_text(const simnet_addr &a); /* without the port */
/* One of the daemon's host's own addresses (loopback included). */
bool simnet_is_host(const simnet_addr &a);

/* A datagram as a model host receives it. */
struct simnet_datagram {
    simnet_addr from, to;
    std::string bytes;
};

/* A model host at `address` (any port): `receive` runs at the arrival of
 * each datagram sent to it.  False when the address is the daemon's host's
 * or already taken. */
bool simnet_attach(const simnet_addr &address, std::function<void(const simnet_datagram &)> receive);
/* A model host sends: the datagram arrives `delay_ns` after now (evNowTime). */
void simnet_send(const simnet_addr &from, const simnet_addr &to, const std::string &bytes, int64_t delay_ns);
/* Datagrams lost so far: to no host, to no socket, beyond a full queue. */
unsigned long simnet_lost(void);
/* Forgets every model host and datagram and closes every socket. */
void simnet_reset(void);

/* ---- for the simulated event backend ---- */
int simnet_owns(int fd);
/* Delivers what has arrived by now: to the model hosts, and to the sockets,
 * whose readiness it reports to the loop of ctx; returns how many a watch
 * took. */
int simnet_post_ready(evContext ctx);
/* The arrival of the next datagram on its way: 1 and *at, or 0. */
int simnet_next_ready(struct timespec *at);

/* ---- the socket calls of a simulated descriptor (the libc names in horlosim) ---- */
/* Returns -1 with errno EAFNOSUPPORT for what the network does not carry. */
int simnet_socket(int domain, int type, int protocol);
int simnet_close(int fd);
int simnet_bind(int fd, const struct sockaddr *a, socklen_t len);
int simnet_getsockname(int fd, struct sockaddr *a, socklen_t *len);
int simnet_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int simnet_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
ssize_t simnet_sendmsg(int fd, const struct msghdr *m, int flags);
int simnet_sendmmsg(int fd, struct mmsghdr *v, unsigned n, int flags);
ssize_t simnet_recvmsg(int fd, struct msghdr *m, int flags);
int simnet_recvmmsg(int fd, struct mmsghdr *v, unsigned n, int flags, struct timespec *timeout);

#endif
