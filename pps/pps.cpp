// The pps module: initialisation, the "pps" command and its instances.  Each
// instance is one pulse input and the time source "pps_<unit>".
//
//   pps $unit {pps_params}
//   pps $unit lock $source       the source that numbers the seconds
//   pps $unit votes $n
#include "pps.h"
#include "refclock_units.h"

#include <err.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace pps {

// Creates, configures and removes pulse inputs, each with a source, a PPS device and a repeating
// timer that runs pps_poll. The "pps" command finds the instance by unit and passes the remaining
// words to the sub-commands in pps_cfl, whose handlers receive the instance as `priv`. pps_init
// must run before the command exists, and pps_fini undoes it, after which the module can be loaded
// again.
struct logh *lpps;

namespace {

using refclock::finite_number;
using refclock::usage;

bool once;
refclock::Units<instance> units;
struct configlist *pps_cfl;

// Pulses are fetched twice a second: the kernel keeps the newest, so a
// pulse is taken at most half a second after it came.
constexpr long POLL_NS = 500000000;

instance *new_instance(evContext ctx, unsigned long unit)
{
    // Value initialisation leaves the pointers null, the counters zero, `lock` empty and
    // `numbered` false, so a new instance reports phase only until a pulse is numbered.
    auto *ip = new (std::nothrow) instance{};
    if (!ip)
        return nullptr;
    ip->unit = unit;
    ip->sid = SourceAdd("pps_%lu", unit);
    // PpsCreate runs only once the source exists, so a failure here has at most the source to take
    // back.
    if (!ip->sid || PpsCreate(&ip->pps, 1) != 0) {
        if (ip->sid)
            SourceDel(ip->sid);
        delete ip;
        return nullptr;
    }
    SourceRefid(ip->sid, "PPS");
    SourceParam(ip->sid, SRC_UPDATE_RATE, UPDATE_RATE);
    SourceParam(ip->sid, SRC_LOS_TIMEOUT, LOS_TIMEOUT);
    // The first poll comes half a second from now and the rest follow at the same spacing.
    struct timespec every = evConsTime(0, POLL_NS);
    if (evSetTimer(ctx, pps_poll, ip, evAddTime(evNowTime(), every), every, &ip->tid) < 0 ||
        evConfigTimer(ctx, ip->tid, "rate", 1) < 0)
        LOGASSERT("evSetTimer(pps_poll)");
    return ip;
}

void free_instance(evContext ctx, instance *ip)
{
    // The timer goes first because pps_poll uses the device, the source and the instance itself;
    // the instance is deleted last, as the other calls still read its fields.
    evClearTimer(ctx, ip->tid);
    PpsRelease(&ip->pps);
    SourceDel(ip->sid);
    delete ip;
}

int pps_device(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "pps $unit {pps_params}");
    // Stepping back one token hands PpsConfig the sub-command word itself, such as "assert", along
    // with its arguments.
    return PpsConfig(ctx, f, &ip->pps, tok - 1, flag);
}

int pps_lock(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "pps $unit lock $source");
    if (flag & CFG_SHOW) {
        fprintf(f, "lock %s\n", ip->lock.empty() ? "(none)" : ip->lock.c_str());
        return 0;
    }
    if (flag & CFG_NEGATE) {
        ip->lock.clear();
        return 0;
    }
    // tok[1] is read only when tok[0] is present, so an empty argument list is not read past its
    // end.
    if (!tok[0] || tok[1]) {
        fprintf(f, "pps lock: the name of one source\n");
        return -1;
    }
    // The name must leave room for the terminating null of a source's name field. Whether such a
    // source exists is not checked: numbering_source looks the name up at each pulse, so the
    // source may be registered later.
    if (strlen(tok[0]) >= sizeof ip->sid->name) {
        fprintf(f, "pps lock: a source name has at most %zu characters\n",
                sizeof ip->sid->name - 1);
        return -1;
    }
    ip->lock = tok[0];
    return 0;
}

int pps_votes(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "pps $unit votes $n");
    if (flag & CFG_SHOW) {
        // The weight is kept in the source record, not in the instance, so it is read from there
        // and changed through SourceParam.
        fprintf(f, "votes %f\n", ip->sid->votes);
        return 0;
    }
    double v;
    if (!finite_number(tok[0], &v) || v < 0 || tok[1]) {
        fprintf(f, "pps votes: a number, 0 or more\n");
        return -1;
    }
    SourceParam(ip->sid, SRC_VOTES, v);
    return 0;
}

void show_instance(FILE *f, const instance *ip)
{
    // `numbered` describes the latest pulse only, while the counters run over the instance's life,
    // with pulses being the sum of full and phase-only.
    fprintf(f, "pps %lu: lock %s, %s\n", ip->unit, ip->lock.empty() ? "(none)" : ip->lock.c_str(),
            ip->numbered ? "seconds numbered" : "phase only");
    fprintf(f, "\tpulses %lu full %lu phase-only %lu\n", ip->pulses, ip->full,
            ip->fraction_only);
}

int pps_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    refclock::UnitCommand<instance> c = {"pps", "pps $unit {device|lock|votes} ...", pps_cfl,
                                         false, new_instance, free_instance, show_instance};
    return refclock::unit_command(ctx, f, tok, flag, units, c);
}

} // namespace

extern "C" HORLO_EXPORT const char *pps_init(evContext)
{
    // A second load is refused before anything is touched, so the handle, command and list of the
    // first stay as they are.
    if (once) {
        warnx("pps module already loaded");
        return nullptr;
    }
    once = true;
    lpps = LogNewHandle(Ldebug, "pps");
    ConfigAdd(nullptr, "pps", pps_cmd, "refclock: bare PPS, seconds from another source");
    pps_cfl = ConfigCreate();
    // The {pps_params} words are sub-commands of their own here.
    for (const char *w : {"device", "assert", "clear", "echoassert", "echoclear", "simulate"})
        ConfigAdd(pps_cfl, w, pps_device, "PPS-API configuration");
    ConfigAdd(pps_cfl, "lock", pps_lock, "Source numbering the seconds");
    ConfigAdd(pps_cfl, "votes", pps_votes, "Selection votes");
    return HORLO_MAGIC;
}

extern "C" HORLO_EXPORT void pps_fini(evContext ctx)
{
    if (!once)
        return;
    // Instances go while the log handle still exists, since their timers run pps_poll, which logs
    // to lpps. The "pps" command is then removed before the sub-command list that pps_cmd passes
    // on.
    refclock::destroy_all(ctx, units, free_instance);
    ConfigDel(nullptr, "pps");
    ConfigDestroy(pps_cfl);
    pps_cfl = nullptr;
    LogDeleteHandle(lpps);
    lpps = nullptr;
    once = false;
}

} // namespace pps
