// The packet sockets of an instance: UDP on the NTP port of every IPv4 and
// every IPv6 address for the clients we answer, and ephemeral ports for our
// own polls and their replies.  Each datagram comes with the best receive timestamp the kernel
// gives (SO_TIMESTAMPNS, else SO_TIMESTAMP, else the clock read just before
// the read) and with its IP_PKTINFO (IPV6_PKTINFO) control message.  That message is kept
// opaque and handed back unchanged on the way out, so a reply leaves from
// the very address the request was sent to.  A callback reads a bounded
// share of what is queued and returns to the loop.
#include "ntpv4.h"

#include <err.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace ntpv4 {

namespace {

bool enable(int s, int level, int name)
{
    int on = 1;
    return setsockopt(s, level, name, &on, sizeof(on)) == 0;
}

// Where the copy of the cookie starts behind the header and its iovec.
constexpr size_t COOKIE_AT = sizeof(struct msghdr) + sizeof(struct iovec);
static_assert(COOKIE_AT % alignof(struct cmsghdr) == 0, "control data must be aligned");

struct ts userland_stamp()
{
    struct ts t {};
    struct timespec now = evUTCTime();
    t.fmt = TS_TIMESPEC;
    t.ts.ts.sec = (int32_t)now.tv_sec;
    t.ts.ts.nsec = (int32_t)now.tv_nsec;
    return t;
}

// Reads the control messages of one datagram: the kernel timestamp (the
// last one wins over a userland stamp) and the destination-address cookie.
void read_control(struct msghdr *m, struct ts *t, const void **cookie, size_t *cookielen)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len == CMSG_LEN(sizeof(struct timespec))) {
            struct timespec v;
            memcpy(&v, CMSG_DATA(c), sizeof(v));
            *t = {};
            t->fmt = TS_TIMESPEC;
            t->ts.ts.sec = (int32_t)v.tv_sec;
            t->ts.ts.nsec = (int32_t)v.tv_nsec;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                   c->cmsg_len == CMSG_LEN(sizeof(struct timeval))) {
            struct timeval v;
            memcpy(&v, CMSG_DATA(c), sizeof(v));
            *t = {};
            t->fmt = TS_TIMEVAL;
            t->ts.tv.sec = (int32_t)v.tv_sec;
            t->ts.tv.usec = (int32_t)v.tv_usec;
        } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                    c->cmsg_len == CMSG_LEN(sizeof(struct in_pktinfo))) ||
                   (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                    c->cmsg_len == CMSG_LEN(sizeof(struct in6_pktinfo)))) {
            *cookie = c;
            *cookielen = c->cmsg_len;
        } else {
            warnx("option {level: %5d type %d len %d}\n", c->cmsg_level, c->cmsg_type,
                  (int)c->cmsg_len);
        }
    }
}

// Kernel receive stamps, else a stamp of our own before each read.
void ask_for_stamps(int s, int *userland_ts)
{
    if (!enable(s, SOL_SOCKET, SO_TIMESTAMPNS) && !enable(s, SOL_SOCKET, SO_TIMESTAMP))
        *userland_ts = 1;
}

// As root the buffer may exceed the system's default maximum.
void enlarge_send_buffer(int s)
{
    int size = ANSWER_SNDBUF;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

void watch(evContext ctx, struct instance *ip, struct ntp_socket *ns, int s, bool polls)
{
    ns->inp = ip;
    ns->fd = s;
    ns->polls = polls;
    ask_for_stamps(s, &ns->userland_ts);
    if (evSelectFD(ctx, s, EV_READ | EV_EXCEPT, further_input, ns, &ns->fid) < 0)
        err(1, "evSelectFD(%s)", "socket");
}

// A socket our polls leave from: any address, an ephemeral port.  Without
// it polls go out on the answering socket of the family, as they can.
void open_poll_socket(evContext ctx, struct instance *ip, int family, struct ntp_socket *ns)
{
    int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (family == AF_INET)
            warn("ntpv4 %lu: no socket of its own for polls", ip->unit);
        return;
    }
    int on = 1;
    if (family == AF_INET6)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    watch(ctx, ip, ns, s, true);
}

// The answering socket for IPv6, beside the IPv4 one: [::]:123, IPv6 only,
// with the destination address of each datagram.  A host without IPv6
// has none, quietly.
void open_answer6(evContext ctx, struct instance *ip)
{
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    int on = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(NTP_PORT);
    a.sin6_addr = in6addr_any;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0) {
        if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT)
            warn("ntpv4 %lu: bind() failed, no IPv6 service.", ip->unit);
        close(s);
        return;
    }
    if (!enable(s, IPPROTO_IPV6, IPV6_RECVPKTINFO))
        warnx("Could not net IPV6_RECVPKTINFO.  No worries (unless we are multihomed)");
    enlarge_send_buffer(s);
    watch(ctx, ip, &ip->answer6, s, false);
}

// Points the receive headers of the batch at their buffers again: a read
// changes the lengths.
void arm_receive(struct socket_batch *b)
{
    for (int i = 0; i < SOCKET_BATCH; i++) {
        b->iov[i] = {b->data[i], sizeof(b->data[i])};
        struct msghdr &m = b->msg[i].msg_hdr;
        m = {};
        m.msg_name = &b->from[i];
        m.msg_namelen = sizeof(b->from[i]);
        m.msg_iov = &b->iov[i];
        m.msg_iovlen = 1;
        m.msg_control = b->control[i];
        m.msg_controllen = sizeof(b->control[i]);
    }
}

// Reads at most BATCHES_PER_CALLBACK batches of datagrams from `fd` and
// hands each to `take`; what is left waits for the next turn of the loop.
template <typename Take>
void drain(struct instance *inp, int fd, int *userland_ts, Take take)
{
    struct socket_batch *b = inp->batch;
    for (int round = 0; round < BATCHES_PER_CALLBACK; round++) {
        // A userland stamp is read before the read, for all it returns.
        struct ts stamp {};
        if (*userland_ts)
            stamp = userland_stamp();
        arm_receive(b);
        int n = recvmmsg(fd, b->msg, SOCKET_BATCH, 0, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            err(1, "recvfrom()");
        }
        b->draining = true;
        b->out_fd = fd;
        for (int i = 0; i < n; i++) {
            struct ts t = stamp;
            const void *cookie = nullptr;
            size_t cookielen = 0;
            read_control(&b->msg[i].msg_hdr, &t, &cookie, &cookielen);
            if (t.fmt == TS_INVALID) {
                // Kernel stamps were promised and did not come: stamp every
                // datagram ourselves from now on, and drop this one.  The
                // rest of this batch was read before the switch: it gets
                // the stamp a read following this one would have had.
                *userland_ts = 1;
                stamp = userland_stamp();
                continue;
            }
            take(i, t, cookie, cookielen);
        }
        socket_flush(inp);
        b->draining = false;
        if (n < SOCKET_BATCH)
            return;
    }
}

} // namespace

int OpenSocket(evContext ctx, struct instance *ip, char **)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        warn("socket() failed, no network service.");
        return s;
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(NTP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0) {
        warn("bind() failed, no network service.");
        close(s);
        return -1;
    }
    if (!enable(s, IPPROTO_IP, IP_PKTINFO))
        warnx("Could not net IP_RECVDSTADDR.  No worries (unless we are multihomed)");
    ask_for_stamps(s, &ip->userland_ts);
    enlarge_send_buffer(s);
    ip->batch = static_cast<struct socket_batch *>(calloc(1, sizeof(struct socket_batch)));
    if (!ip->batch) {
        warnx("Could not allocate memory.");
        close(s);
        return -1;
    }
    ip->socket = s;
    if (evSelectFD(ctx, s, EV_READ | EV_EXCEPT, socket_input, ip, &ip->socket_fid) < 0)
        err(1, "evSelectFD(%s)", "socket");
    open_answer6(ctx, ip);
    open_poll_socket(ctx, ip, AF_INET, &ip->poll4);
    open_poll_socket(ctx, ip, AF_INET6, &ip->poll6);
    return 0;
}

void socket_input(evContext ctx, void *uap, int, int)
{
    auto *inp = static_cast<struct instance *>(uap);
    struct socket_batch *b = inp->batch;
    drain(inp, inp->socket, &inp->userland_ts,
          [&](int i, const struct ts &t, const void *cookie, size_t cookielen) {
              RcvPacket(ctx, inp, b->data[i], b->msg[i].msg_len, &b->from[i].in, &t, cookie, cookielen);
          });
}

void further_input(evContext ctx, void *uap, int, int)
{
    auto *ns = static_cast<struct ntp_socket *>(uap);
    struct instance *inp = ns->inp;
    struct socket_batch *b = inp->batch;
    drain(inp, ns->fd, &ns->userland_ts,
          [&](int i, const struct ts &t, const void *cookie, size_t cookielen) {
              if (ns->polls)
                  RcvReply(ctx, inp, b->data[i], b->msg[i].msg_len, &b->from[i], &t);
              else if (b->from[i].sa.sa_family == AF_INET6)
                  RcvPacket(ctx, inp, b->data[i], b->msg[i].msg_len, &b->from[i].in6, &t, cookie,
                            cookielen);
          });
}

unsigned char *socket_queue(struct partner *p)
{
    struct partner_link *l = plink(p);
    struct socket_batch *b = l->inp ? l->inp->batch : nullptr;
    if (!b || !b->draining || p->cookielen > QUEUED_COOKIE_LEN)
        return nullptr;
    if (b->nout == SOCKET_BATCH)
        socket_flush(l->inp);
    int k = b->nout++;
    b->to[k] = l->addr;
    b->outiov[k] = {b->out[k], NTP_HEADER_LEN};
    struct msghdr &m = b->outmsg[k].msg_hdr;
    m = {};
    m.msg_name = &b->to[k];
    m.msg_namelen = sockname_len(b->to[k]);
    m.msg_iov = &b->outiov[k];
    m.msg_iovlen = 1;
    if (l->cookie && p->cookielen) {
        memcpy(b->outcontrol[k], l->cookie, p->cookielen);
        m.msg_control = b->outcontrol[k];
        m.msg_controllen = p->cookielen;
    }
    return b->out[k];
}

namespace {

// Stamps the queued answers for the times they will leave: the first now,
// each next one the measured cost of one answer later (all 0 without a
// clock to read, as a single answer).
uint64_t stamp_batch(struct socket_batch *b)
{
    uint64_t first = TsNTPNow();
    uint64_t cost = first ? b->send_cost : 0;
    for (int k = 0; k < b->nout; k++)
        ntp_stamp_at(b->out[k], first + static_cast<uint64_t>(k) * cost);
    return first;
}

// Learns the cost of one answer from a batch that went out in one call,
// `first` the stamp of its first answer.
void measure_send_cost(struct socket_batch *b, uint64_t first, int sent)
{
    if (sent < SEND_COST_BATCH || !first)
        return;
    uint64_t now = TsNTPNow();
    if (now < first)
        return; // no clock, or it went back
    uint64_t cost = std::min((now - first) / static_cast<uint64_t>(sent), SEND_COST_MAX);
    // Down at once, up slowly: a send that was interrupted must not stamp
    // the next batches for times after they are gone.
    if (!b->send_cost || cost < b->send_cost)
        b->send_cost = cost;
    else
        b->send_cost += (cost - b->send_cost) / SEND_COST_RISE;
}

} // namespace

void socket_flush(struct instance *inp)
{
    struct socket_batch *b = inp->batch;
    uint64_t first = stamp_batch(b);
    for (int done = 0; done < b->nout;) {
        int r = sendmmsg(b->out_fd, b->outmsg + done, static_cast<unsigned>(b->nout - done), 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Answers that cannot go out are dropped: the clients ask again.
            // Whoever can make them fail (forged senders) gets no log line
            // for each.
            if (LogRate(&inp->answer_failed, nullptr))
                warn("sendmsg() %d", r);
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                ntpstat->send_errors += static_cast<uint64_t>(b->nout - done);
                break; // the buffer is full: so it is for the rest
            }
            ntpstat->send_errors++;
            done++;    // this one is lost; the next ones are tried
            continue;
        }
        for (int k = done; k < done + r; k++)
            if (b->outmsg[k].msg_len != NTP_HEADER_LEN && LogRate(&inp->answer_failed, nullptr))
                warnx("sendmsg() %d", static_cast<int>(b->outmsg[k].msg_len));
        if (done == 0 && r == b->nout)
            measure_send_cost(b, first, r);
        done += r;
    }
    b->nout = 0;
}

struct msghdr *socket_prepare(struct partner *p, void *buf, size_t len)
{
    struct partner_link *l = plink(p);
    auto *block = static_cast<unsigned char *>(calloc(1, COOKIE_AT + p->cookielen));
    if (!block)
        return nullptr;
    auto *h = reinterpret_cast<struct msghdr *>(block);
    auto *iov = reinterpret_cast<struct iovec *>(block + sizeof(struct msghdr));
    h->msg_name = &l->addr;
    h->msg_namelen = sockname_len(l->addr);
    iov->iov_base = buf;
    iov->iov_len = len;
    h->msg_iov = iov;
    h->msg_iovlen = 1;
    if (l->cookie && p->cookielen) {
        memcpy(block + COOKIE_AT, l->cookie, p->cookielen);
        h->msg_control = block + COOKIE_AT;
        h->msg_controllen = p->cookielen;
    }
    return h;
}

namespace {

// Warns of a send that failed or was short, at most at the rate `rate`
// allows (none at all without an instance).
void sent(ssize_t r, struct lograte *rate)
{
    if (r == (ssize_t)NTP_HEADER_LEN || (rate && !LogRate(rate, nullptr)))
        return;
    if (r < 0)
        warn("sendmsg() %d", (int)r);
    else
        warnx("sendmsg() %d", (int)r);
}

} // namespace

void socket_send(struct partner *p, struct msghdr *h)
{
    struct partner_link *l = plink(p);
    ssize_t r = -1;
    if (!h)
        errno = ENOMEM;
    else if (!l->inp)
        errno = EBADF;
    else
        r = sendmsg(l->addr.sa.sa_family == AF_INET6 ? l->inp->answer6.fd : l->inp->socket, h, 0);
    if (r < 0)
        ntpstat->send_errors++;
    sent(r, l->inp ? &l->inp->answer_failed : nullptr);
    free(h);
}

void socket_answer(struct instance *inp, const union sockname &to, const void *cookie,
                   size_t cookielen, const void *buf, size_t len)
{
    alignas(struct cmsghdr) unsigned char control[QUEUED_COOKIE_LEN];
    struct iovec iov = {const_cast<void *>(buf), len};
    struct msghdr h {};
    h.msg_name = const_cast<union sockname *>(&to);
    h.msg_namelen = sockname_len(to);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    if (cookie && cookielen && cookielen <= sizeof(control)) {
        memcpy(control, cookie, cookielen);
        h.msg_control = control;
        h.msg_controllen = cookielen;
    }
    int fd = to.sa.sa_family == AF_INET6 ? inp->answer6.fd : inp->socket;
    sent(sendmsg(fd, &h, 0), &inp->answer_failed);
}

void socket_poll(struct partner *p, const void *buf, size_t len)
{
    struct partner_link *l = plink(p);
    struct instance *inp = l->inp;
    ssize_t r = -1;
    if (!inp) {
        errno = EBADF;
    } else {
        bool v6 = l->server.sa.sa_family == AF_INET6;
        const struct ntp_socket &own = v6 ? inp->poll6 : inp->poll4;
        int fd = own.fd >= 0 ? own.fd : v6 ? inp->answer6.fd : inp->socket;
        r = sendto(fd, buf, len, 0, &l->server.sa, sockname_len(l->server));
    }
    sent(r, inp ? &inp->poll_failed : nullptr);
}

} // namespace ntpv4
