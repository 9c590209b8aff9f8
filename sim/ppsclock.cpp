// ppsclock: a full-UTC source from a 1 PPS pulse input.  A real receiver
// would decode the whole seconds from its signal; this one asks the
// simulator which true second a pulse marks, so it can only run in
// horlosim.  It lets a scenario exercise the whole discipline -- selection,
// steps, the PLL -- with nothing but a pulse per second.
//
//   ppsclock $unit pps {pps_params}
//   ppsclock $unit votes $n
//
// It is also the smallest example of a module's rooms, in one file: the
// instance record (struct ppsclock), the instance list, the keyword list and
// the log handle; then the protocol (here: a pulse picked up and turned into
// a measurement); then the commands and the instances; and last ppsclock_init
// with its once flag.  A module folder spreads the same rooms over
// <module>.h (record, list, keywords, log handles, its functions by file),
// <module>.cpp (init, commands, instances) and one file per protocol layer.
#include "ppsclock.h"

#include <stdlib.h>

#include <cerrno>
#include <cmath>

#include "leapseconds.h"
#include "simclock.h"

namespace {

struct ppsclock {
    ppsclock *next;
    unsigned long unit;
    struct source *sid;
    struct ppsdev *pps;
    evTimerID tid;
};

bool once;
ppsclock *ppsclock_head;
struct configlist *ppsclock_cfl;
struct logh *lppsclock;

// Pulses start on the true second: polling at the middle of the true
// second sees each one once it has ended, for any jitter a scenario allows.
constexpr long POLL_PHASE_NS = 500000000;

// The second the pulse stamped `sec`.`nsec` by the system clock marks, as
// UTC: after a leap second of the run it is no longer the true second, and
// an inserted second is dated as the second the kernel repeats.
long long marked_second(int32_t sec, int32_t nsec)
{
    double true_time = static_cast<double>(sec) + nsec * 1e-9 - simclock_offset();
    return leap_utc_of(simclock_start().tv_sec, static_cast<time_t>(std::llround(true_time))).utc;
}

void ppsclock_timer(evContext, void *uap, struct timespec, struct timespec)
{
    auto *c = static_cast<ppsclock *>(uap);
    struct ts t;
    if (PpsPickup(&c->pps, &t, 1) <= 0)
        return;
    // Whole seconds apart before the fraction: a double holding seconds
    // since 1970 has no room left for microseconds.
    long long second = marked_second(t.ts.ts.sec, t.ts.ts.nsec);
    double delta = static_cast<double>(t.ts.ts.sec - second) + t.ts.ts.nsec * 1e-9;
    Log(lppsclock, "ppsclock_%lu pulse %d.%09d delta %.9f", c->unit, t.ts.ts.sec, t.ts.ts.nsec,
        delta);
    SourceDelta(c->sid, &t, delta, SRC_UTC);
}

void start_timer(evContext ctx, ppsclock *c)
{
    struct timespec now = simclock_true();
    long wait = (POLL_PHASE_NS - now.tv_nsec + NS_PER_SEC) % NS_PER_SEC;
    struct timespec due = evAddTime(evNowTime(), evConsTime(0, wait));
    if (evSetTimer(ctx, ppsclock_timer, c, due, evConsTime(1, 0), &c->tid) < 0)
        LOGASSERT("evSetTimer(ppsclock_timer)");
    if (evConfigTimer(ctx, c->tid, "rate", 1) < 0)
        LOGASSERT("evConfigTimer(ppsclock_timer)");
}

ppsclock *ppsclock_instance(evContext ctx, unsigned long unit)
{
    ppsclock **pp = &ppsclock_head;
    for (; *pp; pp = &(*pp)->next)
        if ((*pp)->unit == unit)
            return *pp;
    auto *c = static_cast<ppsclock *>(calloc(1, sizeof(ppsclock)));
    if (!c)
        return nullptr;
    c->unit = unit;
    c->sid = SourceAdd("ppsclock_%lu", unit);
    if (!c->sid || PpsCreate(&c->pps, 1) != 0) {
        if (c->sid)
            SourceDel(c->sid);
        free(c);
        return nullptr;
    }
    SourceRefid(c->sid, "PPS");
    SourceParam(c->sid, SRC_UPDATE_RATE, 1.0);
    SourceParam(c->sid, SRC_VOTES, 1.0);
    start_timer(ctx, c);
    *pp = c;
    return c;
}

int ppsclock_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *c = static_cast<ppsclock *>(priv);
    return PpsConfig(ctx, f, &c->pps, tok, flag);
}

int ppsclock_votes(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *c = static_cast<ppsclock *>(priv);
    if (flag & CFG_SHOW) {
        fprintf(f, "votes %f\n", c->sid->votes);
        return 0;
    }
    char *end = nullptr;
    double v = tok[0] ? strtod(tok[0], &end) : 0;
    if ((flag & CFG_HELP) || !tok[0] || *end != '\0' || !std::isfinite(v) || tok[1]) {
        ConfigHelp(f, "ppsclock $unit votes $n");
        return (flag & CFG_HELP) ? 0 : -1;
    }
    SourceParam(c->sid, SRC_VOTES, v);
    return 0;
}

int ppsclock_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (!tok[0]) {
        if (flag & CFG_HELP) {
            ConfigHelp(f, "ppsclock $unit {pps|votes} ...");
            return 0;
        }
        fprintf(f, "Specify ppsclock unit number\n");
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long unit = strtoul(tok[0], &end, 0);
    if (errno != 0 || *end != '\0' || tok[0][0] == '-') {
        fprintf(f, "ppsclock unit number not numeric\n");
        return -1;
    }
    if (flag & CFG_NEGATE) {
        fprintf(f, "XXX: no ppsclock\n");
        return 0;
    }
    ppsclock *c = ppsclock_instance(ctx, unit);
    if (!c)
        return ENOMEM;
    return ConfigCall(ppsclock_cfl, ctx, f, c, tok + 1, flag);
}

} // namespace

const char *ppsclock_init(evContext)
{
    if (once)
        return nullptr;
    once = true;
    lppsclock = LogNewHandle(Ldebug, "ppsclock");
    ConfigAdd(nullptr, "ppsclock", ppsclock_cmd, "refclock: simulated PPS clock");
    ppsclock_cfl = ConfigCreate();
    ConfigAdd(ppsclock_cfl, "pps", ppsclock_pps, "PPS-API configuration");
    ConfigAdd(ppsclock_cfl, "votes", ppsclock_votes, "Selection votes");
    return HORLO_MAGIC;
}
