// The socket calls of the daemon's code in horlosim: on a descriptor of the
// simulated network (sim/simnet.h) they act there, on any other they are
// the C library's.  Internet datagram sockets are the network's; the other
// internet sockets (telnet's TCP, raw and packet sockets) are refused, and
// a name lookup takes numeric addresses only, so no real port is ever bound
// and nothing, not even a query of a name server, reaches a real network,
// whatever the configuration says.  Being defined in the executable (and
// exported), these definitions are the ones every part of the daemon's code
// and every plug-in binds to.
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "simnet.h"

namespace {

// The C library's definition of `name`, looked up once.
template <typename Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

#define REAL(name)                                                                                  \
    static auto real = next_definition<decltype(&::name)>(#name);                                   \
    if (!real) {                                                                                    \
        errno = ENOSYS;                                                                             \
        return -1;                                                                                  \
    }

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    if (domain == AF_INET || domain == AF_INET6)
        return simnet_socket(domain, type, protocol);
    if (domain == AF_PACKET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    REAL(socket);
    return real(domain, type, protocol);
}

// What a name server or the hosts file would answer is no part of the
// simulated network: a name is not found, an address is taken as it is.
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    static auto real = next_definition<decltype(&::getaddrinfo)>("getaddrinfo");
    if (!real) {
        errno = ENOSYS;
        return EAI_SYSTEM;
    }
    struct addrinfo numeric {};
    if (hints)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, res);
}

int close(int fd)
{
    if (simnet_owns(fd))
        return simnet_close(fd);
    REAL(close);
    return real(fd);
}

int bind(int fd, const struct sockaddr *a, socklen_t len) noexcept
{
    if (simnet_owns(fd))
        return simnet_bind(fd, a, len);
    REAL(bind);
    return real(fd, a, len);
}

int getsockname(int fd, struct sockaddr *a, socklen_t *len) noexcept
{
    if (simnet_owns(fd))
        return simnet_getsockname(fd, a, len);
    REAL(getsockname);
    return real(fd, a, len);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept
{
    if (simnet_owns(fd))
        return simnet_setsockopt(fd, level, name, value, len);
    REAL(setsockopt);
    return real(fd, level, name, value, len);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len) noexcept
{
    if (simnet_owns(fd))
        return simnet_getsockopt(fd, level, name, value, len);
    REAL(getsockopt);
    return real(fd, level, name, value, len);
}

ssize_t sendmsg(int fd, const struct msghdr *m, int flags)
{
    if (simnet_owns(fd))
        return simnet_sendmsg(fd, m, flags);
    REAL(sendmsg);
    return real(fd, m, flags);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen)
{
    if (simnet_owns(fd)) {
        struct iovec iov = {const_cast<void *>(buf), len};
        struct msghdr m {};
        m.msg_name = const_cast<struct sockaddr *>(to);
        m.msg_namelen = tolen;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return simnet_sendmsg(fd, &m, flags);
    }
    REAL(sendto);
    return real(fd, buf, len, flags, to, tolen);
}

ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    if (simnet_owns(fd))
        return sendto(fd, buf, len, flags, nullptr, 0);
    REAL(send);
    return real(fd, buf, len, flags);
}

int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags)
{
    if (simnet_owns(fd))
        return simnet_sendmmsg(fd, v, n, flags);
    REAL(sendmmsg);
    return real(fd, v, n, flags);
}

ssize_t recvmsg(int fd, struct msghdr *m, int flags)
{
    if (simnet_owns(fd))
        return simnet_recvmsg(fd, m, flags);
    REAL(recvmsg);
    return real(fd, m, flags);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen)
{
    if (simnet_owns(fd)) {
        struct iovec iov = {buf, len};
        struct msghdr m {};
        m.msg_name = from;
        m.msg_namelen = from && fromlen ? *fromlen : 0;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t r = simnet_recvmsg(fd, &m, flags);
        if (r >= 0 && from && fromlen)
            *fromlen = m.msg_namelen;
        return r;
    }
    REAL(recvfrom);
    return real(fd, buf, len, flags, from, fromlen);
}

ssize_t recv(int fd, void *buf, size_t len, int flags)
{
    if (simnet_owns(fd))
        return recvfrom(fd, buf, len, flags, nullptr, nullptr);
    REAL(recv);
    return real(fd, buf, len, flags);
}

int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, struct timespec *timeout)
{
    if (simnet_owns(fd))
        return simnet_recvmmsg(fd, v, n, flags, timeout);
    REAL(recvmmsg);
    return real(fd, v, n, flags, timeout);
}

} // extern "C"
