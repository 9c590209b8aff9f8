// The shm module: initialisation, the "shm" command and its instances.  Each
// instance reads one NTP shared-memory segment and is the time source
// "shm_<unit>".
//
//   shm $unit                      start reading key 0x4E545030 + unit
//   shm $unit key $key             another key
//   shm $unit mode {0|1}           1: always check the writer's count
//   shm $unit offset $seconds      the reference's lateness, subtracted
//   shm $unit fraction             only the phase: a bare PPS
//   shm $unit votes $n
//   shm $unit trust-any-writer     accept a segment other users can write
#include "shm.h"
#include "refclock_units.h"

#include <err.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include <new>

namespace shm {

struct logh *lshm;

namespace {

using refclock::finite_number;
using refclock::usage;

// Set from shm_init to shm_fini; it turns away a second load and makes shm_fini do nothing when
// the module is not loaded.
bool once;
refclock::Units<instance> units;
struct configlist *shm_cfl;

instance *new_instance(evContext ctx, unsigned long unit)
{
    // The braces zero every field: seg is null, last is the zero stamp read_segment expects before
    // the first sample, and no complaint counts as said.
    auto *ip = new (std::nothrow) instance{};
    if (!ip)
        return nullptr;
    ip->unit = unit;
    // Unit 2, for example, gets key 0x4E545032. "shm $unit key" can replace it later.
    ip->key = static_cast<int>(NTPD_BASE_KEY + unit);
    ip->mode = 1;
    // 0 can be a real segment id, so -1 stands for none.
    ip->shmid = -1;
    ip->sid = SourceAdd("shm_%lu", unit);
    if (!ip->sid) {
        delete ip;
        return nullptr;
    }
    SourceRefid(ip->sid, "SHM");
    SourceParam(ip->sid, SRC_UPDATE_RATE, UPDATE_RATE);
    SourceParam(ip->sid, SRC_LOS_TIMEOUT, LOS_TIMEOUT);
    // The segment is not touched here. The first shm_poll, a second from now, attaches it, so a
    // key or trust setting given before then already applies to the first attempt.
    struct timespec first = evAddTime(evNowTime(), evConsTime(1, 0));
    if (evSetTimer(ctx, shm_poll, ip, first, evConsTime(1, 0), &ip->tid) < 0 ||
        evConfigTimer(ctx, ip->tid, "rate", 1) < 0)
        LOGASSERT("evSetTimer(shm_poll)");
    return ip;
}

void free_instance(evContext ctx, instance *ip)
{
    // The timer goes first, since shm_poll holds this pointer and uses both the segment and the
    // source released below.
    evClearTimer(ctx, ip->tid);
    shm_detach(ip);
    SourceDel(ip->sid);
    delete ip;
}

int shm_key(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "shm $unit key $key");
    if (flag & CFG_SHOW) {
        fprintf(f, "key 0x%08x\n", static_cast<unsigned>(ip->key));
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 takes hexadecimal, octal and decimal: 0x4E545032 and 1314148402 name the same key.
    // errno is cleared above because strtoul sets it on overflow but does not reset it on success.
    unsigned long k = tok[0] ? strtoul(tok[0], &end, 0) : 0;
    // strtoul would accept a minus sign and wrap the value around, so the sign is refused by
    // itself. The INT_MAX limit keeps the cast to int exact.
    if (!tok[0] || *end != '\0' || errno != 0 || tok[0][0] == '-' || k > INT_MAX || tok[1]) {
        fprintf(f, "shm key: a number from 0 to %d\n", INT_MAX);
        return -1;
    }
    // A new key drops the old attachment, and the next shm_poll attaches the new one. Clearing the
    // two flags lets trouble with the new segment be logged even if the old one had already been
    // complained about. Repeating the current key leaves the attachment alone.
    if (static_cast<int>(k) != ip->key) {
        shm_detach(ip);
        ip->key = static_cast<int>(k);
        ip->absent_said = ip->refused_said = false;
    }
    return 0;
}

int shm_mode(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "shm $unit mode {0|1}");
    if (flag & CFG_SHOW) {
        fprintf(f, "mode %d\n", ip->mode);
        return 0;
    }
    if (!tok[0] || tok[1] || (tok[0][0] != '0' && tok[0][0] != '1') || tok[0][1]) {
        fprintf(f, "shm mode: 0 or 1\n");
        return -1;
    }
    // Mode 0 does not switch the count check off for a segment whose own mode field is 1;
    // read_segment checks if either asks for it.
    ip->mode = tok[0][0] - '0';
    return 0;
}

int shm_offset(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "shm $unit offset $seconds");
    if (flag & CFG_SHOW) {
        fprintf(f, "offset %.9f\n", ip->offset);
        return 0;
    }
    double v;
    if (!finite_number(tok[0], &v) || tok[1] || fabs(v) > 1.0) {
        fprintf(f, "shm offset: seconds, from -1 to 1\n");
        return -1;
    }
    // Applies from the next sample, without attaching again. If the receive stamp trails the clock
    // stamp by 0.120 s only because the reference is late, an offset of 0.12 brings the delta to
    // 0.
    ip->offset = v;
    return 0;
}

int shm_votes(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "shm $unit votes $n");
    if (flag & CFG_SHOW) {
        // The votes live in the source, not in the instance, so they are read back from there.
        fprintf(f, "votes %f\n", ip->sid->votes);
        return 0;
    }
    double v;
    // 0 is allowed: the source then adds no weight to the quorum count.
    if (!finite_number(tok[0], &v) || tok[1] || v < 0) {
        fprintf(f, "shm votes: a number, 0 or more\n");
        return -1;
    }
    SourceParam(ip->sid, SRC_VOTES, v);
    return 0;
}

// On/off settings: "shm $unit WORD", "no shm $unit WORD".
int flag_setting(FILE *f, instance *ip, bool instance::*field, const char *text, char **tok,
                 int flag)
{
    // The field arrives as a pointer to member, so one function serves each bool setting. The text
    // is both the usage line and the source of the name shown.
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, text);
    if (flag & CFG_SHOW) {
        // Skips the 10 characters of "shm $unit ", so "shm $unit fraction" prints as "fraction
        // on". Each text passed in must begin with that prefix.
        fprintf(f, "%s %s\n", text + sizeof "shm $unit " - 1, ip->*field ? "on" : "off");
        return 0;
    }
    if (tok[0]) {
        fprintf(f, "%s: no argument\n", text);
        return -1;
    }
    ip->*field = !(flag & CFG_NEGATE);
    return 0;
}

int shm_fraction(evContext, FILE *f, void *priv, char **tok, int flag)
{
    return flag_setting(f, static_cast<instance *>(priv), &instance::fraction,
                        "shm $unit fraction", tok, flag);
}

int shm_trust(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    int r = flag_setting(f, ip, &instance::trust_any_writer, "shm $unit trust-any-writer", tok,
                         flag);
    // Only after a real change, not after help or show. If trust is withdrawn from a segment that
    // needs it, shm_still_good detaches it at the next poll, and the attempt after that can log
    // the refusal again.
    if (r == 0 && ip && !(flag & (CFG_HELP | CFG_SHOW))) {
        // Settles at the next poll whether the attached segment still may be read.
        ip->refused_said = false;
    }
    return r;
}

void show_instance(FILE *f, const instance *ip)
{
    fprintf(f, "shm %lu: key 0x%08x %s, mode %d, offset %.9f, %s%s\n", ip->unit,
            static_cast<unsigned>(ip->key), ip->seg ? "attached" : "not attached", ip->mode,
            ip->offset, ip->fraction ? "fraction only" : "full UTC",
            ip->trust_any_writer ? ", any writer trusted" : "");
    // Samples counts those passed on to the source; reads that found nothing new, or a writer not
    // synchronised, appear in none of the three.
    fprintf(f, "\tsamples %lu torn %lu bad %lu\n", ip->samples, ip->torn, ip->bad);
}

int shm_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    // Filled in at each call, so it carries the shm_cfl that shm_init created.
    refclock::UnitCommand<instance> c = {
        "shm", "shm $unit [key|mode|offset|fraction|votes|trust-any-writer] ...", shm_cfl, true,
        new_instance, free_instance, show_instance};
    return refclock::unit_command(ctx, f, tok, flag, units, c);
}

} // namespace

extern "C" HORLO_EXPORT const char *shm_init(evContext)
{
    if (once) {
        warnx("shm module already loaded");
        return nullptr;
    }
    once = true;
    lshm = LogNewHandle(Ldebug, "shm");
    ConfigAdd(nullptr, "shm", shm_cmd, "refclock: NTP shared-memory segment (gpsd)");
    shm_cfl = ConfigCreate();
    ConfigAdd(shm_cfl, "key", shm_key, "Segment key");
    ConfigAdd(shm_cfl, "mode", shm_mode, "Count check");
    ConfigAdd(shm_cfl, "offset", shm_offset, "Lateness of the reference");
    ConfigAdd(shm_cfl, "fraction", shm_fraction, "Phase only");
    ConfigAdd(shm_cfl, "votes", shm_votes, "Selection votes");
    ConfigAdd(shm_cfl, "trust-any-writer", shm_trust, "Accept a segment others can write");
    return HORLO_MAGIC;
}

extern "C" HORLO_EXPORT void shm_fini(evContext ctx)
{
    if (!once)
        return;
    // Instances go first, while the log handle still exists, because their timers run shm_poll,
    // which logs through lshm.
    refclock::destroy_all(ctx, units, free_instance);
    ConfigDel(nullptr, "shm");
    ConfigDestroy(shm_cfl);
    shm_cfl = nullptr;
    LogDeleteHandle(lshm);
    lshm = nullptr;
    // Cleared last, so that shm_init can set the module up again.
    once = false;
}

} // namespace shm
