// NTPv4 module: its initialisation, its instances and the "ntpv4" command.
//
//   ntpv4 $instance server $dns_or_ip [poll $poll] [votes $votes]
//   [no] ntpv4 $instance holdover $seconds
//   show ntpv4 $instance [$count | holdover | access]
// and the access commands of access.cpp and ratelimit.cpp.
//
// The same sources make the built-in module and the plug-in horlo.ntpv4;
// each copy has its own state and its own `once` flag.
#include "ntpv4.h"

#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <new>

namespace ntpv4 {

struct instance_list instance_head = TAILQ_HEAD_INITIALIZER(instance_head);
struct configlist *ntpv4_cfl;
struct logh *lntpv4, *lsocket, *lpacket, *lpartner;
struct configured_list chead = LIST_HEAD_INITIALIZER(chead);

int npartner;
int nclients;
struct partner *partner;
struct partner_link *links;
struct partner_list *hash;
struct partner_list freelist = LIST_HEAD_INITIALIZER(freelist);
struct partner_tailq lrulist = TAILQ_HEAD_INITIALIZER(lrulist);
struct index_entry *ipindex;
int64_t *bucket_oldest;
uint64_t reference_time;

namespace {

struct horlo_ntpstat private_ntpstat;

} // namespace

struct horlo_ntpstat *ntpstat = &private_ntpstat;

namespace {

bool once;
evTimerID reference_tid;

constexpr const char SERVER_USAGE[] = "ntpv4 $instance server $dns_or_ip [poll $poll] [votes $votes]";
constexpr const char HOLDOVER_USAGE[] = "[no] ntpv4 $instance holdover $seconds";
constexpr int DEFAULT_POLL = 64;
constexpr double DEFAULT_VOTES = 1.0;
// The loss timeout of a source is three polls; it must stay an int.
constexpr unsigned long MAX_POLL = INT_MAX / 3;

bool parse_poll(const char *s, int *poll)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s || *end != '\0' || errno != 0 || v == 0 || v > MAX_POLL || s[0] == '-')
        return false;
    *poll = static_cast<int>(v);
    return true;
}

bool parse_votes(const char *s, double *votes)
{
    char *end;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v))
        return false;
    *votes = v;
    return true;
}

// The keyword/value pairs after the host name, left to right; values parsed
// before a stop stay in effect.
void server_options(FILE *f, struct configured *cp, char **tok)
{
    for (; tok[0]; tok += 2) {
        if (strcmp(tok[0], "poll") == 0) {
            if (!tok[1]) {
                fprintf(f, "missing poll interval\n");
                return;
            }
            if (!parse_poll(tok[1], &cp->poll))
                fprintf(f, "non-numeric or illegal poll argument\n");
        } else if (strcmp(tok[0], "votes") == 0) {
            if (!tok[1]) {
                fprintf(f, "missing count of votes\n");
                return;
            }
            if (!parse_votes(tok[1], &cp->votes))
                fprintf(f, "non-numeric or illegal votes argument\n");
        } else {
            fprintf(f, "Illegal parameter \"%s\"\n", tok[0]);
            return;
        }
    }
}

// A word of the show form that names a sub-command rather than a count.
bool sub_command(const char *word)
{
    for (struct config *c = ntpv4_cfl ? ntpv4_cfl->head : nullptr; c; c = c->next)
        if (strcmp(c->keyword, word) == 0)
            return true;
    return false;
}

struct instance *find_instance(unsigned long u)
{
    struct instance *ip;
    TAILQ_FOREACH(ip, &instance_head, next)
        if (ip->unit == u)
            return ip;
    return nullptr;
}

} // namespace

struct instance *mkinstance(evContext ctx, unsigned long u)
{
    auto *ip = new (std::nothrow) instance {};
    if (!ip) {
        warnx("Could not allocate memory.");
        return nullptr;
    }
    ip->unit = u;
    TAILQ_INSERT_TAIL(&instance_head, ip, next);
    // An instance whose socket failed stays: it has no network service.
    OpenSocket(ctx, ip, nullptr);
    return ip;
}

int ntpv4_ntpv4(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    if ((flag & CFG_SHOW) && !(tok[0] && tok[1] && sub_command(tok[1]))) {
        ntpv4_show_partner(ctx, f, priv, tok, flag);
        return 0;
    }
    if (!tok[0]) {
        if (flag & CFG_HELP) {
            ConfigHelp(f, SERVER_USAGE);
            return 0;
        }
        fprintf(f, "Specify NTPv4 instance number\n");
        return -1;
    }
    // strtoul would read "-1" as the largest number: not the instance meant.
    const char *digits = tok[0];
    while (isspace(static_cast<unsigned char>(*digits)))
        digits++;
    char *end;
    errno = 0;
    unsigned long u = strtoul(tok[0], &end, 0);
    if (end == tok[0] || *end != '\0' || errno != 0 || *digits == '-') {
        fprintf(f, "NTPv4 unit number is not numeric");
        return -1;
    }
    // Instances are never deleted; "no" with a sub-command is the
    // sub-command's (removing a server).
    if ((flag & CFG_NEGATE) && !tok[1]) {
        fprintf(f, "XXX: delete instance %lu\n", u);
        return -1;
    }
    struct instance *ip = find_instance(u);
    // Asking creates nothing; help needs no instance.
    if (!ip && (flag & CFG_HELP))
        return ConfigCall(ntpv4_cfl, ctx, f, nullptr, tok + 1, flag);
    if (!ip && !(ip = mkinstance(ctx, u)))
        return ENOMEM;
    return ConfigCall(ntpv4_cfl, ctx, f, ip, tok + 1, flag);
}

int ntpv4_server(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, SERVER_USAGE);
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "XXX: ntpv4_server SHOW\n");
        return 0;
    }
    if (!tok[0]) {
        fprintf(f, "ntpv4 server: name or address of the server missing\n");
        return -1;
    }
    struct configured *cp = FindConfigured(tok[0], !(flag & CFG_NEGATE));
    if (!cp)
        return ENOMEM;
    cp->inp = static_cast<struct instance *>(priv);
    if (flag & CFG_NEGATE) {
        DeleteConfigured(ctx, cp);
        return 0;
    }
    config_now(ctx, cp);
    cp->poll = DEFAULT_POLL;
    cp->votes = DEFAULT_VOTES;
    server_options(f, cp, tok + 1);
    return 0;
}

int ntpv4_holdover(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct instance *>(priv);
    if (flag & CFG_HELP) {
        ConfigHelp(f, HOLDOVER_USAGE);
        return 0;
    }
    if (flag & CFG_SHOW) {
        fprintf(f, "ntpv4 %lu holdover %ld\n", ip->unit, ip->holdover);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        ip->holdover = DEFAULT_HOLDOVER;
        return 0;
    }
    char *end;
    errno = 0;
    long v = tok[0] ? strtol(tok[0], &end, 10) : -1;
    if (!tok[0] || end == tok[0] || *end != '\0' || errno != 0 || v < 0 || tok[1]) {
        fprintf(f, "holdover: seconds (0 or more) expected\n");
        return -1;
    }
    ip->holdover = v;
    return 0;
}

} // namespace ntpv4

using namespace ntpv4;

// Closes every socket and forgets instances, servers and the partner table,
// as before ntpv4_init.  Runs after the resolver dropped every lookup in
// flight (fini_subsystems), so no answer can come for a server any more.
extern "C" HORLO_EXPORT void ntpv4_fini(evContext ctx)
{
    if (!once)
        return;
    evClearTimer(ctx, reference_tid);
    reference_tid = evTimerID {};
    reference_time = 0;
    while (struct configured *cp = LIST_FIRST(&chead)) {
        cp->resolving = false;
        DeleteConfigured(ctx, cp);
    }
    partner_reset();
    while (struct instance *ip = TAILQ_FIRST(&instance_head)) {
        TAILQ_REMOVE(&instance_head, ip, next);
        if (ip->socket >= 0) {
            evDeselectFD(ctx, ip->socket_fid);
            close(ip->socket);
        }
        for (struct ntp_socket *ns : {&ip->answer6, &ip->poll4, &ip->poll6})
            if (ns->fd >= 0) {
                evDeselectFD(ctx, ns->fid);
                close(ns->fd);
            }
        free(ip->batch);
        delete ip;
    }
    if (ntpv4_cfl)
        ConfigDestroy(ntpv4_cfl);
    ntpv4_cfl = nullptr;
    ConfigDel(nullptr, "ntpv4");
    if (lntpv4)
        LogDeleteHandle(lntpv4);
    lntpv4 = lsocket = lpacket = lpartner = nullptr;
    private_ntpstat = {};
    ntpstat = &private_ntpstat;
    once = false;
}

extern "C" HORLO_EXPORT const char *ntpv4_init(evContext ctx)
{
    if (once) {
        warnx("ntpv4 module already loaded");
        return nullptr;
    }
    once = true;
    ConfigAdd(nullptr, "ntpv4", ntpv4_ntpv4, "NTP packet processing");
    ntpv4_cfl = ConfigCreate();
    ConfigAdd(ntpv4_cfl, "server", ntpv4_server, "Remote server instance");
    ConfigAdd(ntpv4_cfl, "holdover", ntpv4_holdover, "Seconds of coasting served as synchronised");
    ConfigAdd(ntpv4_cfl, "allow", ntpv4_allow, "Serve the clients of a network");
    ConfigAdd(ntpv4_cfl, "deny", ntpv4_deny, "Serve no client of a network");
    ConfigAdd(ntpv4_cfl, "access", ntpv4_access, "Who is served");
    ConfigAdd(ntpv4_cfl, "kod", ntpv4_kod, "Kiss-o'-death DENY for denied clients");
    ConfigAdd(ntpv4_cfl, "ratelimit", ntpv4_ratelimit, "Rate limit per client address");
    lntpv4 = LogNewHandle(Ldebug, "ntpv4");
    lsocket = LogNewHandle(lntpv4, "socket");
    lpacket = LogNewHandle(lntpv4, "packet");
    lpartner = LogNewHandle(lntpv4, "partner");
    if (void *chunk = shmem_alloc(sizeof(struct horlo_ntpstat), SHMEM_TAG_NTPS))
        ntpstat = static_cast<struct horlo_ntpstat *>(chunk);
    mkinstance(ctx, 0);
    if (evSetTimer(ctx, reference_timer, nullptr, evConsTime(0, 0), evConsTime(1, 0), &reference_tid) != 0)
        err(1, "evSetTimer() failed");
    return HORLO_MAGIC;
}
