// The owner of the local socket at the other end of a loopback TCP
// connection, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) report it: the client's socket is the one whose source is our
// peer address and whose destination is our own address.
//
// Only a live socket has a meaningful owner: once the client has closed its
// end, the kernel keeps the connection as a FIN_WAIT2 or TIME_WAIT remnant
// without a file (inode 0) and reports it as uid 0.  A client could write its
// commands, close, and pass for root while the loop is late; so the answer
// must name an established socket with a file, for exactly our four-tuple.
#include "internal.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct diag_request {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
};

bool addresses(int fd, struct sockaddr_in *local, struct sockaddr_in *peer)
{
    socklen_t ll = sizeof *local, pl = sizeof *peer;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(local), &ll) < 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr *>(peer), &pl) < 0)
        return false;
    if (local->sin_family != AF_INET || peer->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

bool send_request(int nl, const struct sockaddr_in &local, const struct sockaddr_in &peer)
{
    diag_request r{};
    r.nlh.nlmsg_len = sizeof r;
    r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.nlh.nlmsg_flags = NLM_F_REQUEST;
    r.nlh.nlmsg_seq = 1;
    r.req.sdiag_family = AF_INET;
    r.req.sdiag_protocol = IPPROTO_TCP;
    r.req.idiag_states = 1U << TCP_ESTABLISHED;
    r.req.id.idiag_sport = peer.sin_port;
    r.req.id.idiag_dport = local.sin_port;
    memcpy(r.req.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
    memcpy(r.req.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
    r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(nl, &r, sizeof r, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof r);
}

// The client's socket, established and held by a process, for the
// connection whose server end is `local` and whose client end is `peer`.
bool is_live_client(const struct inet_diag_msg &m, const struct sockaddr_in &local,
                    const struct sockaddr_in &peer)
{
    return m.idiag_family == AF_INET && m.idiag_state == TCP_ESTABLISHED && m.idiag_inode != 0 &&
           m.id.idiag_sport == peer.sin_port && m.id.idiag_dport == local.sin_port &&
           memcmp(m.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr) == 0 &&
           memcmp(m.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr) == 0;
}

bool read_answer(int nl, const struct sockaddr_in &local, const struct sockaddr_in &peer,
                 uid_t *uid)
{
    alignas(struct nlmsghdr) char buf[8192];
    ssize_t n;
    do
        n = recv(nl, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    int len = static_cast<int>(n);
    for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            auto *e = static_cast<struct nlmsgerr *>(NLMSG_DATA(h));
            errno = e->error ? -e->error : ENOENT;
            return false;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            struct inet_diag_msg m;
            memcpy(&m, NLMSG_DATA(h), sizeof m);
            if (!is_live_client(m, local, peer))
                break;
            *uid = m.idiag_uid;
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

} // namespace

// Whether the peer of the connected socket fd has an address of this
// machine: only then can (and must) the kernel name the owner of its socket.
// A socket binds only to an address of this machine (unless the system allows
// foreign binds, when every peer counts as local and must have an owner).
extern "C" bool peer_is_local(int fd)
{
    struct sockaddr_in local{}, peer{};
    if (!addresses(fd, &local, &peer))
        return true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return true;
    peer.sin_port = 0;
    bool bound = bind(s, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer) == 0;
    bool foreign = !bound && errno == EADDRNOTAVAIL;
    close(s);
    return !foreign;
}

extern "C" int peer_owner(int fd, uid_t *uid)
{
    struct sockaddr_in local{}, peer{};
    if (!addresses(fd, &local, &peer))
        return -1;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    // The kernel answers at once; a bound on the wait keeps a missing answer
    // from holding the loop.
    struct timeval tv = {1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = send_request(nl, local, peer) && read_answer(nl, local, peer, uid);
    int e = errno;
    close(nl);
    errno = e;
    return ok ? 0 : -1;
}
