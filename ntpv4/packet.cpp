// The NTP exchange (48-byte header, RFC 5905): as a server we answer client
// and symmetric-active requests while the clock is locked; as a client we
// poll each address of each configured server and turn a reply to our
// latest poll into one offset sample of that address's source.  No
// extension fields, no authentication, no control modes, no clock filter.
#include "ntpv4.h"

#include "byteorder.h"

#include <arpa/inet.h>
#include <err.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

namespace ntpv4 {

namespace {

constexpr uint8_t MODE_ACTIVE = 1;
constexpr uint8_t MODE_PASSIVE = 2;
constexpr uint8_t MODE_CLIENT = 3;
constexpr uint8_t MODE_SERVER = 4;
// Our polls: leap 3 (not synchronised), version 4, client; poll exponent 4.
constexpr uint8_t POLL_LVM = 0xE3;
constexpr uint8_t POLL_EXPONENT = 4;
constexpr double FIXED16 = 65536.0;

// Seconds as 16.16 fixed point, truncated toward zero, low 32 bits.  A
// value no integer can hold is sent as 0 rather than left to chance.
uint32_t fixed16(double seconds)
{
    double v = std::trunc(seconds * FIXED16);
    if (!(std::fabs(v) < 9.2e18))
        return 0;
    return (uint32_t)(uint64_t)(int64_t)v;
}

// A dispersion as 16.16 fixed point, rounded up: never less than it is,
// never 0.
uint32_t fixed16_up(double seconds)
{
    double v = std::ceil(seconds * FIXED16);
    if (!(v < 4294967295.0))
        return 0xffffffffU;
    return v < 1 ? 1 : (uint32_t)v;
}

// A timestamp as an NTP value; one that is invalid (a zero NTP value among
// them) stays 0, so a zero transmit time comes back as a zero originate.
uint64_t ntp_of(struct ts *t)
{
    uint64_t v;
    TsNormalize(t);
    TsNTPtime(t, &v);
    return v;
}

time_t seconds_of(const struct ts *t)
{
    struct ts c = *t;
    TsNormalize(&c);
    return c.fmt == TS_INVALID ? 0 : c.ts.bt.sec;
}

void decode(const unsigned char *b, const struct ts *received, struct ntp_packet *p)
{
    p->leap = b[0] >> 6;
    p->version = (b[0] >> 3) & 7;
    p->mode = b[0] & 7;
    p->stratum = b[1];
    p->poll = b[2];
    p->prec = (int8_t)b[3];
    p->delay = (int32_t)get_be32(b + 4) / FIXED16;
    p->disp = (int32_t)get_be32(b + 8) / FIXED16;
    memcpy(p->refid, b + 12, sizeof(p->refid));
    for (int i = 0; i < 4; i++) {
        p->ts[i] = {};
        p->ts[i].fmt = TS_NTPTIME;
        p->ts[i].ts.ntp = get_be64(b + 16 + 8 * i);
    }
    p->ts[4] = *received;
}

// Completes a packet whose bytes 0 and 2 the caller set, all but its
// transmit timestamp: our stratum, precision, root delay and dispersion at
// NTP time `now`, reference identifier and reference time, then the
// transmit and local receive times of the partner's latest packet as
// originate and receive.
void fill_packet(struct partner *pr, unsigned char *b, uint64_t now)
{
    struct ntp_packet *p = &pr->packet;
    reference_tick();
    b[1] = (unsigned char)served_stratum();
    b[3] = (unsigned char)sys_precision;
    put_be32(b + 4, fixed16(sys_delay));
    put_be32(b + 8, fixed16_up(served_dispersion(now)));
    memcpy(b + 12, sys_refid, 4);
    put_be64(b + 16, reference_time);
    put_be64(b + 24, ntp_of(&p->ts[3]));
    put_be64(b + 32, ntp_of(&p->ts[4]));
}

// The partner's copy of the destination-address control message follows
// the latest datagram: resized when its length changes, dropped when none
// came.
void store_cookie(struct partner *pr, const void *cookie, size_t cookielen)
{
    struct partner_link *l = plink(pr);
    if (!cookie) {
        free(l->cookie);
        l->cookie = nullptr;
        pr->cookielen = 0;
        return;
    }
    if (cookielen != pr->cookielen) {
        free(l->cookie);
        l->cookie = static_cast<unsigned char *>(malloc(cookielen));
        pr->cookielen = l->cookie ? (uint32_t)cookielen : 0;
    }
    if (l->cookie)
        memcpy(l->cookie, cookie, cookielen);
}

// A server that tells us to poll less often or not at all.  Only a reply
// to our latest poll gets here: nobody off the path can send one.
void kissed(evContext ctx, struct partner *pr, const uint8_t code[4])
{
    struct partner_link *l = plink(pr);
    char server[INET6_ADDRSTRLEN];
    sockname_text(l->server, server, sizeof(server));
    const char *name = l->configured ? l->configured->name : server;
    if (memcmp(code, "RATE", 4) == 0) {
        int poll = l->poll < 1 ? 1 : l->poll;
        l->poll = poll >= KOD_MAX_POLL / 2 ? KOD_MAX_POLL : 2 * poll;
        evResetTimer(ctx, l->tid, poll_timer, pr, evAddTime(evNowTime(), evConsTime(l->poll, 0)),
                     evConsTime(l->poll, 0));
        SourceParam(l->sid, SRC_UPDATE_RATE, l->poll);
        SourceParam(l->sid, SRC_LOS_TIMEOUT, 3.0 * l->poll);
        warnx("ntpv4 server %s: %s asks for fewer polls (RATE), polling every %d s", name, server,
              l->poll);
    } else if (memcmp(code, "DENY", 4) == 0 || memcmp(code, "RSTR", 4) == 0) {
        if (l->tid.opaque)
            evClearTimer(ctx, l->tid);
        l->tid = evTimerID {};
        warnx("ntpv4 server %s: %s refuses us (%.4s), no more polls", name, server,
              reinterpret_cast<const char *>(code));
    }
}

// The tests of RFC 5905 that a reply must pass to be a sample: a
// synchronised server at a stratum we can follow, a server's mode, a
// transmit time, and a root distance within bounds.
bool followable(const struct ntp_packet *p, const unsigned char *packet)
{
    return p->leap != LEAP_UNSYNC && p->stratum >= 1 && p->stratum <= MAX_STRATUM &&
           (p->mode == MODE_SERVER || p->mode == MODE_PASSIVE) && get_be64(packet + 40) != 0 &&
           p->delay / 2 + p->disp < MAX_DISTANCE;
}

// A reply from a configured server to our latest poll: one sample.
void take_sample(evContext ctx, struct partner *pr, const unsigned char *packet,
                 const union sockname &sa)
{
    struct partner_link *l = plink(pr);
    struct ntp_packet *p = &pr->packet;
    // A reply counts only while a poll is outstanding: a forged packet with
    // a zero originate timestamp must not match before our first poll.
    if (pr->originate == 0 || get_be64(packet + 24) != pr->originate) {
        ntpstat->drop_unmatched++;
        return;
    }
    // One reply per poll: a copy of this reply sent again later (by
    // anyone who saw it) would match as well, and its later arrival would
    // shift the offset by half the delay.
    pr->originate = 0;
    if (p->stratum == 0) {
        ntpstat->kisses++;
        kissed(ctx, pr, p->refid);
        return;
    }
    if (!followable(p, packet)) {
        ntpstat->drop_unfollowable++;
        return;
    }
    ntpstat->samples++;
    double t41 = TsDiff(&p->ts[4], &p->ts[1]), t32 = TsDiff(&p->ts[3], &p->ts[2]);
    double delay = t41 - t32;
    if (!(delay > 0))
        delay = 0;
    // The server's root values and what this exchange adds: its delay, the
    // precision of both clocks and the drift over the round trip.
    SourceParam(l->sid, SRC_DELAY, p->delay + delay);
    SourceParam(l->sid, SRC_DISPERSION,
                p->disp + std::ldexp(1.0, p->prec) + std::ldexp(1.0, sys_precision) + PHI * t41);
    SourceParam(l->sid, SRC_STRATUM, p->stratum);
    uint8_t refid[4];
    refid_of(sa, refid);
    SourceRefid(l->sid, refid);
    double theta = (TsDiff(&p->ts[3], &p->ts[4]) + TsDiff(&p->ts[2], &p->ts[1])) * 0.5;
    SourceLeap(l->sid, p->leap == 1 ? 1 : p->leap == 2 ? -1 : 0, 0);
    SourceDelta(l->sid, &p->ts[3], -theta, SRC_UTC);
}

// Versions we answer; a version-1 request of mode 0 is a client's.
bool answerable(uint8_t version, uint8_t mode)
{
    return version >= 1 && version <= 4 &&
           (mode == MODE_ACTIVE || mode == MODE_CLIENT || (version == 1 && mode == 0));
}

bool answerable(const struct ntp_packet *p) { return answerable(p->version, p->mode); }

// A kiss-o'-death for the request `req` received at NTP time `received`:
// not synchronised, stratum 0, the code as reference identifier.
void kiss(struct instance *inp, const union sockname &to, const void *cookie, size_t cookielen,
          const unsigned char *req, uint64_t received, const char code[4])
{
    unsigned char b[NTP_HEADER_LEN] = {};
    uint8_t version = (req[0] >> 3) & 7, mode = req[0] & 7;
    b[0] = (unsigned char)(LEAP_UNSYNC << 6 | version << 3 | (mode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER));
    b[2] = req[2];
    b[3] = (unsigned char)sys_precision;
    memcpy(b + 12, code, 4);
    memcpy(b + 24, req + 40, 8);
    put_be64(b + 32, received);
    ntp_stamp(b);
    socket_answer(inp, to, cookie, cookielen, b, sizeof(b));
}

} // namespace

namespace {

void receive(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
             const union sockname &sa, const struct ts *ts, const void *cookie, size_t cookielen)
{
    // A request with a zero transmit time (minimal SNTP clients) is
    // answered; its answer's originate is zero, which no poll of ours
    // ever matches.
    ntpstat->received++;
    if (len < NTP_HEADER_LEN) {
        ntpstat->drop_short++;
        return;
    }
    // Nothing can be sent back to port 0: every such datagram would cost
    // a failed send and its warning, a log line per forged packet.
    int port = ntohs(sa.sa.sa_family == AF_INET6 ? sa.in6.sin6_port : sa.in.sin_port);
    if (port == 0) {
        ntpstat->drop_bad_port++;
        return;
    }
    peer_key key = key_of(sa);
    // A denied client takes no partner slot: nothing it sends can push
    // others out.
    if (inp && !access_allows(inp, key)) {
        if (inp->kod && pll_locked && answerable((packet[0] >> 3) & 7, packet[0] & 7)) {
            struct ts t = *ts;
            kiss(inp, sa, cookie, cookielen, packet, ntp_of(&t), "DENY");
        }
        return;
    }
    struct partner *pr = lookup_partner(ctx, seconds_of(ts), key);
    if (LogActive(lsocket)) {
        if (key_is_ipv4(key)) {
            uint32_t ip = key_ipv4_of(key);
            Log(lsocket, "RcvPacket(%p, %d, %08x, %d, %p, %p, %d, -> %p) %d.%d.%d.%d:%d\n",
                (const void *)packet, (int)len, ip, port, (const void *)ts, cookie, (int)cookielen,
                (void *)pr, ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, port);
        } else {
            char text[INET6_ADDRSTRLEN];
            Log(lsocket, "RcvPacket(%p, %d, %d, %p, %p, %d, -> %p) [%s]:%d\n", (const void *)packet,
                (int)len, port, (const void *)ts, cookie, (int)cookielen, (void *)pr,
                sockname_text(sa, text, sizeof(text)), port);
        }
    }
    if (!pr) {
        ntpstat->drop_table_full++;
        return;
    }
    struct partner_link *l = plink(pr);
    // Answers go back to the sender.  A configured partner's slot keeps
    // showing its server: any host can send from the server's IP address.
    if (l->configured)
        l->addr = sa;
    else
        partner_set_addr(pr, sa);
    l->inp = inp;
    store_cookie(pr, cookie, cookielen);
    decode(packet, ts, &pr->packet);

    uint8_t mode = pr->packet.mode;
    if (answerable(&pr->packet)) {
        struct ts copy = pr->packet.ts[4]; // the stored one keeps its form
        uint64_t received = ntp_of(&copy);
        if (rate_allows(inp, l, static_cast<double>(received) / 4294967296.0))
            ReplyNtp(pr);
        else if (pll_locked && l->limited % RATE_KISS_EVERY == 1)
            kiss(inp, l->addr, l->cookie, pr->cookielen, packet, received, "RATE");
        return;
    }
    if (mode == 0 || mode == 6 || mode == 7 || !l->configured) {
        ntpstat->drop_mode++;
        return;
    }
    if (l->sid)
        take_sample(ctx, pr, packet, sa);
    else
        ntpstat->drop_unmatched++;
}

} // namespace

void RcvPacket(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
               const struct sockaddr_in *sa, const struct ts *ts, const void *cookie,
               size_t cookielen)
{
    receive(ctx, inp, packet, len, sockname_of(*sa), ts, cookie, cookielen);
}

void RcvPacket(evContext ctx, struct instance *inp, const unsigned char *packet, size_t len,
               const struct sockaddr_in6 *sa, const struct ts *ts, const void *cookie,
               size_t cookielen)
{
    receive(ctx, inp, packet, len, sockname_of(*sa), ts, cookie, cookielen);
}

void RcvReply(evContext ctx, struct instance *, const unsigned char *packet, size_t len,
              const union sockname *sa, const struct ts *ts)
{
    // Nobody but our servers has a reason to send here: no partner is
    // made, nothing is answered.
    ntpstat->received++;
    if (len < NTP_HEADER_LEN) {
        ntpstat->drop_short++;
        return;
    }
    struct partner *pr = find_partner(key_of(*sa));
    struct partner_link *l = pr ? plink(pr) : nullptr;
    if (!l || !l->configured || !l->sid || key_of(*sa) != key_of(l->server) ||
        sockname_port(*sa) != sockname_port(l->server)) {
        ntpstat->drop_unmatched++;
        return;
    }
    decode(packet, ts, &pr->packet);
    take_sample(ctx, pr, packet, *sa);
}

void ReplyNtp(struct partner *pr)
{
    struct ntp_packet *p = &pr->packet;
    if (!answerable(p)) {
        ntpstat->drop_mode++;
        return;
    }
    ntpstat->requests++;
    if (!pll_locked) {
        ntpstat->drop_unsynchronised++;
        return;
    }
    ntpstat->replies++;
    // Inside a batch of requests the answer is queued and stamped when the
    // batch goes out; otherwise it is sent at once.
    unsigned char local[NTP_HEADER_LEN];
    unsigned char *b = socket_queue(pr);
    struct msghdr *h = nullptr;
    if (!b) {
        b = local;
        h = socket_prepare(pr, b, sizeof(local));
    }
    uint64_t received = ntp_of(&p->ts[4]);
    b[0] = (unsigned char)(served_leap(plink(pr)->inp, received) << 6 | p->version << 3 |
                           (p->mode == MODE_ACTIVE ? MODE_PASSIVE : MODE_SERVER));
    b[2] = p->poll;
    fill_packet(pr, b, received);
    if (b == local) {
        ntp_stamp(b);
        socket_send(pr, h);
    }
}

void SendNtp(evContext, struct partner *pr)
{
    unsigned char b[NTP_HEADER_LEN];
    b[0] = POLL_LVM;
    b[2] = POLL_EXPONENT;
    fill_packet(pr, b, TsNTPNow());
    pr->originate = ntp_stamp(b);
    put_be64(b + 16, pr->originate); // a client's reference time: its transmit
    // To the server's resolved address, on the routing table's interface:
    // nothing a datagram from the server's IP address brought (a client on
    // its host, a forgery on another interface) can redirect polls.
    socket_poll(pr, b, sizeof(b));
    Log(lsocket, "SendNtp(%p, %08x)", (void *)pr, pr->ip);
}

uint64_t ntp_stamp(unsigned char *b)
{
    uint64_t now = TsNTPNow();
    ntp_stamp_at(b, now);
    return now;
}

void ntp_stamp_at(unsigned char *b, uint64_t t) { put_be64(b + 40, t); }

void poll_timer(evContext ctx, void *uap, struct timespec, struct timespec)
{
    SendNtp(ctx, static_cast<struct partner *>(uap));
}

void PrintPacket(FILE *f, struct ntp_packet *p)
{
    char buf[50];
    fprintf(f, "%d%d", (p->leap >> 1) & 1, p->leap & 1);
    fprintf(f, " %d %d %2d %2d %3d", p->version, p->mode, p->stratum, p->poll, p->prec);
    fprintf(f, " L %9.2e D %9.2e", p->delay, p->disp);
    fprintf(f, " I %02x%02x%02x%02x", p->refid[0], p->refid[1], p->refid[2], p->refid[3]);
    for (struct ts &t : p->ts)
        fprintf(f, " %s", TsFormat(&t, buf));
    fprintf(f, " %14.9f\n", TsDiff(&p->ts[4], &p->ts[3]));
}

} // namespace ntpv4
