// The simulated UDP network.  Datagrams on their way wait in one queue
// ordered by arrival (and by sending, for equal arrivals), so that every
// run delivers them in the same order.  A datagram to a model host reaches
// it at the instant it was sent: the model adds its path's delay to what it
// sends back.  A socket's receive queue holds what has arrived, with the
// system clock's reading at the arrival, and is charged about as Linux
// charges a socket's buffer.
#include "simnet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "evbackend.h"
#include "nstime.h"
#include "simclock.h"

namespace {

// 65535 bytes of IP packet less 20 of IP header and 8 of UDP header.
constexpr size_t MAX_DATAGRAM = 65507;       // the UDP payload of IPv4
constexpr int DEFAULT_BUFFER = 212992;       // net.core.rmem_default, wmem_default
constexpr int MAX_BUFFER = 212992;           // net.core.rmem_max, wmem_max
constexpr size_t DATAGRAM_OVERHEAD = 768;    // what a small datagram costs the buffer beyond its bytes
constexpr uint16_t EPHEMERAL_FIRST = 32768;  // net.ipv4.ip_local_port_range
constexpr uint16_t EPHEMERAL_LAST = 60999;
constexpr int HOST_IFINDEX = 2;              // the host's one interface besides lo

// A datagram waiting in a socket's queue. The stamp is taken on delivery, so a program that reads
// late still gets the arrival time.
struct arrived {
    simnet_addr from, to;
    std::string bytes;
    struct timespec stamp;  // the system clock at the arrival
};

// The state behind one simulated descriptor. charged equals the sum of charge() over queue:
// to_socket adds to it and simnet_recvmsg subtracts, and both must change together with the queue.
struct sock {
    int family;
    bool bound = false;
    simnet_addr local;      // any address (zeros) unless bound to one
    bool stamp_ns = false, stamp_us = false, pktinfo = false, v6only = false, reuse = false;
    int rcvbuf = DEFAULT_BUFFER, sndbuf = DEFAULT_BUFFER;
    std::deque<arrived> queue;
    size_t charged = 0;
};

// A datagram under way. Its arrival time is not stored here but is the first half of its key in
// network::on_way.
struct flight {
    simnet_addr from, to;
    std::string bytes;
};

// A simulated remote machine. It is found by address alone, so receive gets datagrams for whatever
// port and has to look at the port itself.
struct model_host {
    simnet_addr addr;
    std::function<void(const simnet_datagram &)> receive;
};

// The whole state of the network. on_way is keyed by arrival in nanoseconds and then by the
// running number sent, which keeps keys unique, so two datagrams arriving at the same instant both
// stay and keep their sending order.
struct network {
    std::map<int, std::unique_ptr<sock>> socks;  // by descriptor: readiness in order
    std::map<std::pair<int64_t, uint64_t>, flight> on_way;
    uint64_t sent = 0;
    std::vector<model_host> hosts;
    unsigned long lost = 0;
    uint16_t next_port = EPHEMERAL_FIRST;
};

// Never destroyed: close() of any descriptor asks it, up to the very end.
network &net()
{
    static network *n = new network;
    return *n;
}

// The event library's clock, not the simulated system clock: arrival times must not shift when the
// daemon steps or slews its clock.
int64_t now_ns() { return to_ns(evNowTime()); }

int fail(int error)
{
    errno = error;
    return -1;
}

// The pointer stays good while other sockets come and go, since the map owns each sock through a
// unique_ptr. It ends with simnet_close of this descriptor or simnet_reset.
sock *sock_of(int fd)
{
    auto it = net().socks.find(fd);
    return it == net().socks.end() ? nullptr : it->second.get();
}

size_t addr_len(int family) { return family == AF_INET6 ? 16 : 4; }

bool is_any(const simnet_addr &a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a.addr, zero, addr_len(a.family)) == 0;
}

// Ignores the port, and for IPv4 looks at the first 4 bytes only. operator== below adds the port.
bool same_address(const simnet_addr &a, const simnet_addr &b)
{
    return a.family == b.family && memcmp(a.addr, b.addr, addr_len(a.family)) == 0;
}

// For IPv4 the whole 127 network counts as loopback, for IPv6 the single address ::1.
bool is_loopback(const simnet_addr &a)
{
    if (a.family == AF_INET)
        return a.addr[0] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.family == AF_INET6 && memcmp(a.addr, one, 16) == 0;
}

simnet_addr host_address(int family)
{
    simnet_addr a;
    simnet_parse_addr(family == AF_INET6 ? SIMNET_HOST6 : SIMNET_HOST4, a);
    return a;
}

// A socket address of the socket's family: false with errno when it is none.
bool read_name(const sock &s, const void *name, socklen_t len, simnet_addr &a)
{
    if (!name) {
        errno = EDESTADDRREQ;
        return false;
    }
    // The family is copied out before the rest because it decides how long the name must be. Each
    // length is checked before the bytes are read, and memcpy makes no demand on the alignment of
    // the caller's buffer.
    sa_family_t family;
    if (len < sizeof(family)) {
        errno = EINVAL;
        return false;
    }
    memcpy(&family, name, sizeof(family));
    // No mapping between families: an IPv6 socket refuses an IPv4 name and the reverse.
    if (family != s.family) {
        errno = EAFNOSUPPORT;
        return false;
    }
    a = simnet_addr{};
    a.family = family;
    if (family == AF_INET) {
        struct sockaddr_in in;
        if (len < sizeof(in)) {
            errno = EINVAL;
            return false;
        }
        memcpy(&in, name, sizeof(in));
        memcpy(a.addr, &in.sin_addr, 4);
        a.port = ntohs(in.sin_port);
    } else {
        struct sockaddr_in6 in6;
        if (len < sizeof(in6)) {
            errno = EINVAL;
            return false;
        }
        memcpy(&in6, name, sizeof(in6));
        memcpy(a.addr, &in6.sin6_addr, 16);
        a.port = ntohs(in6.sin6_port);
    }
    return true;
}

// Writes `a` into a caller's socket address of `room` bytes, cut to fit;
// returns its whole length.
socklen_t write_name(const simnet_addr &a, void *name, socklen_t room)
{
    // The address is built in zeroed local storage and then copied, so a short buffer gets a clean
    // prefix. A returned length larger than room tells the caller that it was cut; a null name
    // just yields the length.
    struct sockaddr_storage ss {};
    socklen_t len;
    if (a.family == AF_INET6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        memcpy(&in6->sin6_addr, a.addr, 16);
        len = sizeof(*in6);
    } else {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(a.port);
        memcpy(&in->sin_addr, a.addr, 4);
        len = sizeof(*in);
    }
    if (name)
        memcpy(name, &ss, std::min(len, room));
    return len;
}

// Whether binding to want would clash. A wildcard address clashes with whatever else holds the
// port, while two different specific addresses may share it. The families are separate port
// spaces. except leaves the asking socket itself out.
bool port_taken(int family, const simnet_addr &want, const sock *except)
{
    for (const auto &[fd, s] : net().socks)
        if (s.get() != except && s->bound && s->family == family && s->local.port == want.port &&
            (is_any(s->local) || is_any(want) || same_address(s->local, want)))
            return true;
    return false;
}

// The next free ephemeral port of the family, 0 when all are taken.
uint16_t ephemeral(int family)
{
    network &n = net();
    // One full round of the 28232 ports, 32768 to 60999, starting after the last one tried. The
    // candidate's address is the wildcard, so a port in use on even one address is passed over.
    for (unsigned tries = 0; tries <= unsigned(EPHEMERAL_LAST - EPHEMERAL_FIRST); tries++) {
        simnet_addr a;
        a.family = family;
        a.port = n.next_port;
        n.next_port = n.next_port == EPHEMERAL_LAST ? EPHEMERAL_FIRST : uint16_t(n.next_port + 1);
        if (!port_taken(family, a, nullptr))
            return a.port;
    }
    return 0;
}

// Gives an unbound socket a port on its first send, as a real UDP socket gets one, so that answers
// find their way back. The address stays the wildcard and source_of picks the source for each
// datagram.
bool autobind(sock &s)
{
    if (s.bound)
        return true;
    uint16_t port = ephemeral(s.family);
    if (!port) {
        errno = EAGAIN;
        return false;
    }
    s.local = simnet_addr{};
    s.local.family = s.family;
    s.local.port = port;
    s.bound = true;
    return true;
}

// What a queued datagram counts against rcvbuf. One of 48 bytes costs 816, so the default buffer
// of 212992 holds 261 of them and the next is lost.
size_t charge(const arrived &a) { return a.bytes.size() + DATAGRAM_OVERHEAD; }

// Into the receive queue of the socket bound to its port, if one is.
void to_socket(const flight &f)
{
    // At most one socket can match, because port_taken refuses overlapping bindings; the order of
    // the descriptors does not decide who gets the datagram.
    for (auto &[fd, s] : net().socks) {
        if (!s->bound || s->family != f.to.family || s->local.port != f.to.port ||
            !(is_any(s->local) || same_address(s->local, f.to)))
            continue;
        arrived a{f.from, f.to, f.bytes, {}};
        simclock_gettime(&a.stamp);
        // A datagram that does not fit is dropped whole and counted, and those already queued
        // stay. The sender is not told, as with real UDP.
        if (s->charged + charge(a) > size_t(s->rcvbuf)) {
            net().lost++;
            return;
        }
        s->charged += charge(a);
        s->queue.push_back(std::move(a));
        return;
    }
    net().lost++;
}

// Model hosts are tried first. simnet_attach refuses the host's own addresses, so a model cannot
// take traffic meant for a socket. An address that belongs to neither counts as lost.
void deliver(const flight &f)
{
    for (const model_host &h : net().hosts)
        if (same_address(h.addr, f.to)) {
            simnet_datagram d{f.from, f.to, f.bytes};
            h.receive(d);
            return;
        }
    if (simnet_is_host(f.to))
        to_socket(f);
    else
        net().lost++;
}

// Queues a datagram without delivering it; that happens in simnet_post_ready. A datagram sent
// later but with a shorter delay sorts earlier and so overtakes.
void launch(const simnet_addr &from, const simnet_addr &to, std::string bytes, int64_t arrival)
{
    network &n = net();
    n.on_way.emplace(std::make_pair(arrival, n.sent++), flight{from, to, std::move(bytes)});
}

// Where a datagram of socket `s` to `to` comes from: the address a
// destination-address message names, else the bound one, else the host's
// address of the family toward the destination.
bool source_of(const sock &s, const struct msghdr *m, const simnet_addr &to, simnet_addr &from)
{
    from = s.local;
    if (m->msg_control && m->msg_controllen >= sizeof(struct cmsghdr)) {
        // CMSG_NXTHDR wants a non-const header, though the message is only read here. Control
        // messages of other kinds are passed over, and if several name a source the last one
        // holds.
        for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(const_cast<struct msghdr *>(m), c)) {
            if (s.family == AF_INET && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
                struct in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                // An all-zero address expresses no preference and leaves the bound address in
                // place.
                if (pi.ipi_spec_dst.s_addr != 0)
                    memcpy(from.addr, &pi.ipi_spec_dst, 4);
            } else if (s.family == AF_INET6 && c->cmsg_level == IPPROTO_IPV6 &&
                       c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
                struct in6_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                if (!IN6_IS_ADDR_UNSPECIFIED(&pi.ipi6_addr))
                    memcpy(from.addr, &pi.ipi6_addr, 16);
            }
        }
    }
    // Still the wildcard: a datagram to a loopback address comes from that same address, others
    // from the host's address of the family.
    if (is_any(from)) {
        simnet_addr own = is_loopback(to) ? to : host_address(s.family);
        memcpy(from.addr, own.addr, sizeof(from.addr));
    } else if (!simnet_is_host(from)) {
        // simnet_bind admits only the host's addresses or the wildcard, so this catches a foreign
        // source named in a control message.
        errno = EINVAL;
        return false;
    }
    return true;
}

// Appends one control message if it fits; false (and MSG_CTRUNC) if not.
bool put_control(struct msghdr *m, size_t &used, int level, int type, const void *data, size_t len)
{
    // msg_controllen still means the room of the caller's buffer here. Each message takes
    // CMSG_SPACE, padding included, which keeps the next header aligned.
    if (used + CMSG_SPACE(len) > m->msg_controllen) {
        m->msg_flags |= MSG_CTRUNC;
        return false;
    }
    auto *c = reinterpret_cast<struct cmsghdr *>(static_cast<unsigned char *>(m->msg_control) + used);
    memset(c, 0, CMSG_SPACE(len));
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
    return true;
}

void write_control(const sock &s, const arrived &a, struct msghdr *m)
{
    size_t used = 0;
    // Without a buffer the room is 0, so put_control flags MSG_CTRUNC for a wanted message instead
    // of writing through the null pointer.
    if (!m->msg_control)
        m->msg_controllen = 0;
    // When both kinds of stamp are switched on, the nanosecond one wins and a single stamp is
    // sent. The microsecond form cuts rather than rounds: 123456789 ns become 123456 us.
    if (s.stamp_ns) {
        put_control(m, used, SOL_SOCKET, SCM_TIMESTAMPNS, &a.stamp, sizeof(a.stamp));
    } else if (s.stamp_us) {
        struct timeval tv = {a.stamp.tv_sec, a.stamp.tv_nsec / 1000};
        put_control(m, used, SOL_SOCKET, SCM_TIMESTAMP, &tv, sizeof(tv));
    }
    if (s.pktinfo && s.family == AF_INET) {
        struct in_pktinfo pi {};
        pi.ipi_ifindex = is_loopback(a.to) ? 1 : HOST_IFINDEX;
        // The destination is reported in the field source_of reads, so a program can hand the
        // structure back with its reply and answer from the address it was asked on. Interface 1
        // stands for loopback.
        memcpy(&pi.ipi_spec_dst, a.to.addr, 4);
        memcpy(&pi.ipi_addr, a.to.addr, 4);
        put_control(m, used, IPPROTO_IP, IP_PKTINFO, &pi, sizeof(pi));
    } else if (s.pktinfo) {
        struct in6_pktinfo pi {};
        pi.ipi6_ifindex = is_loopback(a.to) ? 1 : HOST_IFINDEX;
        memcpy(&pi.ipi6_addr, a.to.addr, 16);
        put_control(m, used, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof(pi));
    }
    // Only now may msg_controllen change its meaning from room available to bytes written, since
    // put_control compared against it until here.
    if (m->msg_control)
        m->msg_controllen = used;
}

// Fills the caller's buffers in order and returns the bytes placed, fewer than the datagram's size
// when they are too small. Empty buffers are skipped without touching their base pointer.
size_t scatter(const std::string &bytes, const struct msghdr *m)
{
    size_t done = 0;
    for (size_t i = 0; i < size_t(m->msg_iovlen) && done < bytes.size(); i++) {
        size_t n = std::min(m->msg_iov[i].iov_len, bytes.size() - done);
        if (n)
            memcpy(m->msg_iov[i].iov_base, bytes.data() + done, n);
        done += n;
    }
    return done;
}

int int_option(const void *value, socklen_t len, int *v)
{
    if (!value || len < sizeof(int))
        return fail(EINVAL);
    memcpy(v, value, sizeof(int));
    return 0;
}

} // namespace

bool operator==(const simnet_addr &a, const simnet_addr &b) { return same_address(a, b) && a.port == b.port; }

bool simnet_parse_addr(const std::string &text, simnet_addr &a)
{
    std::string t = text;
    // Accepts an address in square brackets, the usual way to set IPv6 apart from a port. Brackets
    // with nothing between them are left on and fail to parse.
    if (t.size() > 2 && t.front() == '[' && t.back() == ']')
        t = t.substr(1, t.size() - 2);
    a = simnet_addr{};
    if (inet_pton(AF_INET, t.c_str(), a.addr) == 1) {
        a.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, t.c_str(), a.addr) == 1) {
        a.family = AF_INET6;
        return true;
    }
    return false;
}

std::string simnet_addr_text(const simnet_addr &a)
{
    // Starts empty so that a family inet_ntop does not know gives an empty text. The port is not
    // part of the text.
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(a.family, a.addr, buf, sizeof(buf));
    return buf;
}

bool simnet_is_host(const simnet_addr &a)
{
    // The family is tested first because host_address would treat an unknown one as IPv4.
    return (a.family == AF_INET || a.family == AF_INET6) &&
           (is_loopback(a) || same_address(a, host_address(a.family)));
}

bool simnet_attach(const simnet_addr &address, std::function<void(const simnet_datagram &)> receive)
{
    // These refusals keep delivery unambiguous: no model on the wildcard or the host's own
    // addresses, and one model per address, whatever the port.
    if ((address.family != AF_INET && address.family != AF_INET6) || is_any(address) ||
        simnet_is_host(address))
        return false;
    for (const model_host &h : net().hosts)
        if (same_address(h.addr, address))
            return false;
    net().hosts.push_back({address, std::move(receive)});
    return true;
}

void simnet_send(const simnet_addr &from, const simnet_addr &to, const std::string &bytes, int64_t delay_ns)
{
    // A negative delay counts as none, so nothing arrives before it was sent. Even with no delay
    // the datagram waits for a pass of simnet_post_ready.
    launch(from, to, bytes, now_ns() + std::max<int64_t>(delay_ns, 0));
}

unsigned long simnet_lost(void) { return net().lost; }

void simnet_reset(void)
{
    network &n = net();
    // The descriptors are noted, the network emptied, and only then are they closed. close() asks
    // this network about the descriptor, so by then it must no longer find a socket there.
    std::vector<int> fds;
    for (const auto &[fd, s] : n.socks)
        fds.push_back(fd);
    n = network{};
    for (int fd : fds)
        close(fd);
}

int simnet_owns(int fd) { return sock_of(fd) ? 1 : 0; }

int simnet_post_ready(evContext ctx)
{
    network &n = net();
    const int64_t now = now_ns();
    // A model may answer at once: what it sends now is delivered in this
    // same pass.
    while (!n.on_way.empty() && n.on_way.begin()->first.first <= now) {
        // Taken out of the queue before delivery, since the model's receive may send and so insert
        // into on_way, possibly ahead of the present front.
        flight f = std::move(n.on_way.begin()->second);
        n.on_way.erase(n.on_way.begin());
        deliver(f);
    }
    // A socket is posted in each pass for as long as its queue holds something, so a program that
    // reads just one datagram is woken again for the rest.
    int taken = 0;
    for (const auto &[fd, s] : n.socks)
        if (!s->queue.empty())
            taken += evPostReady(ctx, fd, EV_READ);
    return taken;
}

int simnet_next_ready(struct timespec *at)
{
    // Gives the earliest arrival still under way. With nothing under way it returns 0 and leaves
    // *at untouched.
    network &n = net();
    if (n.on_way.empty())
        return 0;
    *at = from_ns(n.on_way.begin()->first.first);
    return 1;
}

int simnet_socket(int domain, int type, int protocol)
{
    // The two flags travel inside type and are masked off before the comparison. They change
    // nothing later: simnet_recvmsg does not block with or without SOCK_NONBLOCK.
    const int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if ((domain != AF_INET && domain != AF_INET6) || kind != SOCK_DGRAM ||
        (protocol != 0 && protocol != IPPROTO_UDP))
        return fail(EAFNOSUPPORT);
    // A descriptor of its own keeps the number from being handed out twice;
    // nothing ever makes it readable.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return -1;
    auto s = std::make_unique<sock>();
    s->family = domain;
    s->local.family = domain;
    net().socks[fd] = std::move(s);
    return fd;
}

int simnet_close(int fd)
{
    // The entry goes first, so that the close() below finds a plain descriptor and the number,
    // once free for reuse, no longer stands for a socket.
    if (!net().socks.erase(fd))
        return fail(EBADF);
    return close(fd);
}

int simnet_bind(int fd, const struct sockaddr *name, socklen_t len)
{
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    simnet_addr a;
    // For bind a null name is a bad pointer rather than a missing destination, hence the changed
    // errno. The other errors of read_name pass through.
    if (!read_name(*s, name, len, a))
        return errno == EDESTADDRREQ ? fail(EFAULT) : -1;
    if (s->bound)
        return fail(EINVAL);
    if (!is_any(a) && !simnet_is_host(a))
        return fail(EADDRNOTAVAIL);
    // Port 0 asks for a free one. The socket is not changed until the checks have passed, so a
    // failed bind leaves it unbound and usable.
    if (a.port == 0 && !(a.port = ephemeral(s->family)))
        return fail(EADDRINUSE);
    if (port_taken(s->family, a, s))
        return fail(EADDRINUSE);
    s->local = a;
    s->bound = true;
    return 0;
}

int simnet_getsockname(int fd, struct sockaddr *name, socklen_t *len)
{
    // A socket that is not yet bound reports the wildcard address and port 0. *len is the room on
    // entry and the full length of the address on return.
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    if (!len)
        return fail(EFAULT);
    *len = write_name(s->local, name, *len);
    return 0;
}

int simnet_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    int v = 0;
    // Comes before the option is looked at, so a null or short value gives EINVAL even for an
    // unknown option.
    if (int_option(value, len, &v) < 0)
        return -1;
    bool *flag = nullptr;
    if (level == SOL_SOCKET) {
        switch (name) {
        case SO_TIMESTAMPNS: flag = &s->stamp_ns; break;
        case SO_TIMESTAMP: flag = &s->stamp_us; break;
        case SO_REUSEADDR: flag = &s->reuse; break;
        case SO_RCVBUF:
        case SO_SNDBUF:
        case SO_RCVBUFFORCE:
        case SO_SNDBUFFORCE: {
            // As Linux: doubled for its bookkeeping, the plain form capped.
            const bool force = name == SO_RCVBUFFORCE || name == SO_SNDBUFFORCE;
            // Asking for 100000 gives 200000. 300000 in the plain form is capped to 212992 and
            // gives 425984, while the forced form gives 600000. Zero or a negative value ends at
            // the minimum of 2304.
            long want = std::max(v, 0);
            if (!force)
                want = std::min<long>(want, MAX_BUFFER);
            int size = int(std::min<long>(2 * want, 0x7fffffff));
            (name == SO_RCVBUF || name == SO_RCVBUFFORCE ? s->rcvbuf : s->sndbuf) = std::max(size, 2304);
            return 0;
        }
        default: return fail(ENOPROTOOPT);
        }
    } else if (level == IPPROTO_IP && name == IP_PKTINFO && s->family == AF_INET) {
        flag = &s->pktinfo;
    } else if (level == IPPROTO_IPV6 && name == IPV6_RECVPKTINFO && s->family == AF_INET6) {
        flag = &s->pktinfo;
    } else if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY && s->family == AF_INET6) {
        // IPV6_V6ONLY has to be chosen before the socket is bound.
        if (s->bound)
            return fail(EINVAL);
        flag = &s->v6only;
    } else {
        return fail(ENOPROTOOPT);
    }
    *flag = v != 0;
    return 0;
}

int simnet_getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    if (!value || !len || *len < sizeof(int))
        return fail(EINVAL);
    // Options are handled as ints and *len is set to that size. The buffer sizes come back as
    // stored, that is after doubling: 100000 set reads as 200000. SO_ERROR is 0 because losses are
    // not reported to the sender.
    int v;
    if (level == SOL_SOCKET && name == SO_TIMESTAMPNS)
        v = s->stamp_ns;
    else if (level == SOL_SOCKET && name == SO_TIMESTAMP)
        v = s->stamp_us;
    else if (level == SOL_SOCKET && name == SO_REUSEADDR)
        v = s->reuse;
    else if (level == SOL_SOCKET && name == SO_RCVBUF)
        v = s->rcvbuf;
    else if (level == SOL_SOCKET && name == SO_SNDBUF)
        v = s->sndbuf;
    else if (level == SOL_SOCKET && name == SO_TYPE)
        v = SOCK_DGRAM;
    else if (level == SOL_SOCKET && name == SO_ERROR)
        v = 0;
    else if (level == IPPROTO_IP && name == IP_PKTINFO && s->family == AF_INET)
        v = s->pktinfo;
    else if (level == IPPROTO_IPV6 && name == IPV6_RECVPKTINFO && s->family == AF_INET6)
        v = s->pktinfo;
    else if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY && s->family == AF_INET6)
        v = s->v6only;
    else
        return fail(ENOPROTOOPT);
    memcpy(value, &v, sizeof(v));
    *len = sizeof(v);
    return 0;
}

ssize_t simnet_sendmsg(int fd, const struct msghdr *m, int)
{
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    if (!m)
        return fail(EFAULT);
    simnet_addr to;
    if (!read_name(*s, m->msg_name, m->msg_namelen, to))
        return -1;
    if (to.port == 0)
        return fail(EINVAL);
    std::string bytes;
    for (size_t i = 0; i < size_t(m->msg_iovlen); i++) {
        // Tested before each piece is appended, so the limit applies to the sum of the pieces;
        // exactly 65507 bytes still pass.
        if (bytes.size() + m->msg_iov[i].iov_len > MAX_DATAGRAM)
            return fail(EMSGSIZE);
        bytes.append(static_cast<const char *>(m->msg_iov[i].iov_base), m->msg_iov[i].iov_len);
    }
    simnet_addr from;
    // autobind must come first: source_of starts from the socket's local address, which has its
    // port only once the socket is bound.
    if (!autobind(*s) || !source_of(*s, m, to, from))
        return -1;
    from.port = s->local.port;
    // Taken before the bytes are moved into the queue.
    const ssize_t n = ssize_t(bytes.size());
    launch(from, to, std::move(bytes), now_ns());
    return n;
}

int simnet_sendmmsg(int fd, struct mmsghdr *v, unsigned n, int flags)
{
    if (!sock_of(fd))
        return fail(ENOTSOCK);
    unsigned done = 0;
    for (; done < n; done++) {
        ssize_t r = simnet_sendmsg(fd, &v[done].msg_hdr, flags);
        // An error after the first datagram is not reported: the count of those sent is returned,
        // and the caller meets the error again when it retries from there.
        if (r < 0)
            return done ? int(done) : -1;
        v[done].msg_len = unsigned(r);
    }
    return int(done);
}

ssize_t simnet_recvmsg(int fd, struct msghdr *m, int flags)
{
    sock *s = sock_of(fd);
    if (!s)
        return fail(ENOTSOCK);
    if (!m)
        return fail(EFAULT);
    if (s->queue.empty())
        return fail(EAGAIN);
    // A reference into the queue, so the charge must be taken off before pop_front destroys the
    // datagram.
    const arrived &a = s->queue.front();
    // Cleared before the steps below, which add MSG_TRUNC and MSG_CTRUNC to it.
    m->msg_flags = 0;
    const size_t got = scatter(a.bytes, m);
    if (got < a.bytes.size())
        m->msg_flags |= MSG_TRUNC;
    if (m->msg_name)
        m->msg_namelen = write_name(a.from, m->msg_name, m->msg_namelen);
    write_control(*s, a, m);
    // For a 100-byte datagram read into 60 bytes this is 60, or 100 if the caller passed
    // MSG_TRUNC. The remaining 40 bytes are gone either way, unless MSG_PEEK keeps the datagram
    // queued.
    const ssize_t r = ssize_t((flags & MSG_TRUNC) ? a.bytes.size() : got);
    if (!(flags & MSG_PEEK)) {
        s->charged -= charge(a);
        s->queue.pop_front();
    }
    return r;
}

int simnet_recvmmsg(int fd, struct mmsghdr *v, unsigned n, int flags, struct timespec *)
{
    if (!sock_of(fd))
        return fail(ENOTSOCK);
    unsigned done = 0;
    for (; done < n; done++) {
        // MSG_WAITFORONE and the timeout have no use here, since a read does not wait: the loop
        // takes what is queued and stops at the first empty read.
        ssize_t r = simnet_recvmsg(fd, &v[done].msg_hdr, flags & ~MSG_WAITFORONE);
        if (r < 0)
            break;
        v[done].msg_len = unsigned(r);
    }
    return done ? int(done) : fail(EAGAIN);
}
