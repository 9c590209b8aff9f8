// Configured servers: each name from a "server" line is resolved at once and
// then periodically; every address it yields (IPv4 or IPv6) becomes a partner with a
// time source and a poll timer, and addresses that vanish are dropped with
// their sources.  Also the module's "show" listing.
#include "ntpv4.h"

#include <arpa/inet.h>
#include <err.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

namespace ntpv4 {

namespace {

constexpr time_t RESOLVE_INTERVAL = 3547;
constexpr time_t RESOLVE_RETRY = 287;

void arm_resolution(evContext ctx, struct configured *cp, struct timespec due)
{
    // One pending resolution timer per server: a pending one is moved.
    if (cp->timer_pending &&
        evResetTimer(ctx, cp->tid, config_timer, cp, due, evConsTime(0, 0)) == 0)
        return;
    if (evSetTimer(ctx, config_timer, cp, due, evConsTime(0, 0), &cp->tid) != 0)
        err(1, "evSetTimer() failed");
    cp->timer_pending = true;
}

struct partner_link *find_address(struct configured *cp, const union sockname &sa)
{
    struct partner_link *l;
    LIST_FOREACH(l, &cp->partner, config)
        if (memcmp(&l->server, &sa, sockname_len(sa)) == 0)
            return l;
    return nullptr;
}

void drop_partner(evContext ctx, struct partner_link *l)
{
    if (l->sid)
        SourceDel(l->sid);
    DeletePartner(ctx, l->slot);
}

void add_source(struct configured *cp, struct partner_link *l)
{
    char name[INET6_ADDRSTRLEN];
    const void *bytes = l->server.sa.sa_family == AF_INET6
                            ? static_cast<const void *>(&l->server.in6.sin6_addr)
                            : static_cast<const void *>(&l->server.in.sin_addr);
    if (!inet_ntop(l->server.sa.sa_family, bytes, name, sizeof(name)))
        err(1, "addr2ascii");
    l->sid = SourceAdd("%s", name);
    if (!l->sid)
        return; // no room in the status file: the partner is polled, unsampled
    SourceParam(l->sid, SRC_UPDATE_RATE, cp->poll);
    SourceParam(l->sid, SRC_LOS_TIMEOUT, 3.0 * cp->poll);
    SourceParam(l->sid, SRC_VOTES, cp->votes);
}

// One resolved address of the server; false when it could not be taken
// for want of a partner table (the status file could not grow).
bool take_address(evContext ctx, struct configured *cp, const union sockname &sa)
{
    if (struct partner_link *l = find_address(cp, sa)) {
        l->slot->flag |= PARTNER_F_SEEN;
        return true;
    }
    char name[INET6_ADDRSTRLEN];
    if (partner_table(ctx, true) < 0) {
        warnx("ntpv4 server %s: no partner table, address %s skipped", cp->name,
              sockname_text(sa, name, sizeof(name)));
        return false;
    }
    struct partner *p = lookup_partner(ctx, 0, key_of(sa));
    if (!p)
        errx(1, "XXX: malloc failed");
    struct partner_link *l = plink(p);
    if (l->configured == cp) {
        // Ours already under another address of the same host.
        p->flag |= PARTNER_F_SEEN;
        return true;
    }
    if (l->configured) {
        warnx("ntpv4 server %s: address %s belongs to server %s, skipped", cp->name,
              sockname_text(sa, name, sizeof(name)), l->configured->name);
        return true;
    }
    // A free slot, or an anonymous partner of this address taken over.
    p->flag |= PARTNER_F_SEEN;
    LIST_INSERT_HEAD(&cp->partner, l, config);
    partner_set_addr(p, sa);
    l->server = sa;
    l->configured = cp;
    TAILQ_REMOVE(&lrulist, l, lru);
    nclients--;
    ntpstat_table();
    if (!l->sid)
        add_source(cp, l);
    l->poll = cp->poll;
    if (evSetTimer(ctx, poll_timer, p, evConsTime(0, 0), evConsTime(cp->poll, 0), &l->tid) != 0)
        err(1, "evSetTimer() failed");
    l->inp = cp->inp;
    return true;
}

// False when an address had to be skipped and is to be tried again soon.
bool apply_resolution(evContext ctx, struct configured *cp, struct addrinfo *ai)
{
    bool complete = true;
    struct partner_link *l, *nx;
    LIST_FOREACH(l, &cp->partner, config)
        l->slot->flag &= ~PARTNER_F_SEEN;
    for (struct addrinfo *a = ai; a; a = a->ai_next) {
        union sockname sa {};
        if (a->ai_family == AF_INET6 && a->ai_addrlen == sizeof(struct sockaddr_in6)) {
            memcpy(&sa.in6, a->ai_addr, sizeof(sa.in6));
        } else if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(struct sockaddr_in)) {
            memcpy(&sa.in, a->ai_addr, sizeof(sa.in));
        } else {
            warnx("ai_addlen=%d, expected %d", (int)a->ai_addrlen, (int)sizeof(struct sockaddr_in));
            continue;
        }
        if (!take_address(ctx, cp, sa))
            complete = false;
    }
    for (l = LIST_FIRST(&cp->partner); l; l = nx) {
        nx = LIST_NEXT(l, config);
        if (!(l->slot->flag & PARTNER_F_SEEN))
            drop_partner(ctx, l);
    }
    return complete;
}

} // namespace

struct configured *FindConfigured(const char *name, int create)
{
    struct configured *cp;
    LIST_FOREACH(cp, &chead, next)
        if (strcmp(cp->name, name) == 0)
            return cp;
    if (!create)
        return nullptr;
    cp = static_cast<struct configured *>(calloc(1, sizeof(*cp)));
    if (!cp) {
        warnx("Could not allocate memory.");
        return nullptr;
    }
    cp->name = strdup(name);
    if (!cp->name) {
        warnx("Could not allocate memory.");
        free(cp);
        return nullptr;
    }
    LIST_INIT(&cp->partner);
    LIST_INSERT_HEAD(&chead, cp, next);
    return cp;
}

void DeleteConfigured(evContext ctx, struct configured *cp)
{
    if (cp->timer_pending)
        evClearTimer(ctx, cp->tid);
    cp->timer_pending = false;
    LIST_REMOVE(cp, next);
    free(cp->name);
    cp->name = nullptr;
    while (struct partner_link *l = LIST_FIRST(&cp->partner))
        drop_partner(ctx, l);
    // A lookup in flight still holds the record; it is freed when the
    // lookup completes, without touching anything else.
    if (cp->resolving)
        cp->removed = true;
    else
        free(cp);
}

void config_timer(evContext ctx, void *uap, struct timespec, struct timespec)
{
    auto *cp = static_cast<struct configured *>(uap);
    cp->timer_pending = false; // a one-shot: gone after this callback
    Log(lpartner, "config_timer(%p, %s)\n", (void *)cp, cp->name);
    if (cp->resolving)
        return; // the lookup in flight arms the next one
    if (resolver(ctx, cp->name, "ntp", 0, SOCK_DGRAM, AI_CANONNAME, config_resolved, cp,
                 stdout) < 0) {
        Log(Lerror, "ntpv4 config_timer(%p, %s): resolver failed", (void *)cp, cp->name);
        // Like a lookup that failed: the same name is tried again later.
        arm_resolution(ctx, cp, evAddTime(evNowTime(), evConsTime(RESOLVE_RETRY, 0)));
        return;
    }
    cp->resolving = true;
}

void config_resolved(evContext ctx, void *priv, int error, struct addrinfo *ai, FILE *)
{
    auto *cp = static_cast<struct configured *>(priv);
    cp->resolving = false;
    if (cp->removed) {
        free(cp);
        return;
    }
    time_t delay = RESOLVE_RETRY;
    if (error != 0)
        warnx("ntpv4 server %s: %s; trying again in %d s", cp->name, gai_strerror(error),
              static_cast<int>(RESOLVE_RETRY));
    else if (apply_resolution(ctx, cp, ai))
        delay = RESOLVE_INTERVAL;
    // A "server" line during the lookup has already asked for the next one.
    if (!cp->timer_pending)
        arm_resolution(ctx, cp, evAddTime(evNowTime(), evConsTime(delay, 0)));
}

void config_now(evContext ctx, struct configured *cp)
{
    arm_resolution(ctx, cp, evConsTime(0, 0));
}

void show_partner(FILE *f, struct partner *p)
{
    const auto *a = reinterpret_cast<const uint8_t *>(&p->addr.addr);
    char text[INET6_ADDRSTRLEN + 8];
    if (p->family == AF_INET6) {
        char addr[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, p->address, addr, sizeof(addr));
        snprintf(text, sizeof(text), "[%s]:%d", addr, ntohs(p->port));
    } else {
        snprintf(text, sizeof(text), "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], ntohs(p->addr.port));
    }
    fprintf(f, "%-22s", text);
    PrintPacket(f, &p->packet);
}

int ntpv4_show_partner(evContext ctx, FILE *f, void *, char **tok, int)
{
    fprintf(f, "%d partners (of %d max)\n", npartner, maxpartner);
    // The columns of a partner line.
    if (npartner > 0)
        fputs("address:port          LI V M St Po Pre L delay     D disp      I refid    "
              "reference            originate            receive              "
              "transmit             arrival                 arrival-xmt\n",
              f);
    struct configured *cp;
    struct partner_link *l, *nx;
    LIST_FOREACH(cp, &chead, next) {
        fprintf(f, "NAME %s\n", cp->name);
        LIST_FOREACH(l, &cp->partner, config)
            show_partner(f, l->slot);
    }
    if (!tok[0] || !tok[1])
        return 0;
    // As atoi reads it, but defined beyond the range of an int: a count
    // below 1 or above the table's size lists every partner.
    long v = strtol(tok[1], nullptr, 10);
    int n = v < 1 || v > maxpartner ? maxpartner : static_cast<int>(v);
    fprintf(f, "ANON (%s)\n", tok[1]);
    time_t now = evUTCTime().tv_sec;
    for (l = TAILQ_FIRST(&lrulist); l && n > 0; l = nx) {
        nx = TAILQ_NEXT(l, lru);
        if (partner_expired(l->slot, now)) {
            DeletePartner(ctx, l->slot);
        } else {
            show_partner(f, l->slot);
            n--;
        }
    }
    return 0;
}

} // namespace ntpv4
