// The nmea module: initialisation, the "nmea" command and its instances.
// Each instance is one receiver on a serial port, optionally with its 1 PPS
// output on a pulse input, and the time source "nmea_<unit>".
//
//   nmea $unit serial $path [baud $rate]
//   nmea $unit pps {pps_params}
//   nmea $unit pps {before|after}      the pulse comes before/after its sentences
//   nmea $unit offset $seconds         the sentences' lateness, without a pulse
//   nmea $unit votes $n
//   nmea $unit not-before YYYY-MM-DD   the earliest date it may report
#include "nmea.h"
#include "refclock_units.h"

#include <err.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#ifndef HORLO_BUILD_TIME
#error "HORLO_BUILD_TIME: seconds since 1970 of the build, set by the build"
#endif

namespace nmea {

// Turns "nmea" configuration lines into receiver instances and tears them down again. nmea_init
// registers the command and a list of subcommands; nmea_cmd passes each line to
// refclock::unit_command together with the unit table, that list and the functions that create,
// free and show an instance. The subcommand handlers get their instance through priv, and most
// only store a setting there, which the sentence and pulse code reads later. nmea_fini undoes it
// all and clears once, so that the module can be initialised again.
struct logh *lnmea;
struct logh *lnmea_serial;

namespace {

using refclock::finite_number;
using refclock::usage;

bool once;
refclock::Units<instance> units;
struct configlist *nmea_cfl;

// Returns a complete instance or null; on failure whatever was already acquired is given back
// first.
instance *new_instance(evContext, unsigned long unit)
{
    auto *ip = new (std::nothrow) instance{};
    if (!ip)
        return nullptr;
    ip->unit = unit;
    // Until "not-before" says otherwise, the build time is the earliest believable date:
    // name_second moves an older one forward by whole spans of 1024 weeks.
    ip->not_before = static_cast<time_t>(HORLO_BUILD_TIME);
    ip->sid = SourceAdd("nmea_%lu", unit);
    // PpsCreate runs only once the source exists, so a set sid inside this branch means that
    // PpsCreate failed and the source has to be deleted.
    if (!ip->sid || PpsCreate(&ip->pps, 1) != 0) {
        if (ip->sid)
            SourceDel(ip->sid);
        delete ip;
        return nullptr;
    }
    SourceRefid(ip->sid, "GPS");
    SourceParam(ip->sid, SRC_UPDATE_RATE, UPDATE_RATE);
    SourceParam(ip->sid, SRC_LOS_TIMEOUT, LOS_TIMEOUT);
    return ip;
}

// Pulse and serial handling stop first, while the PPS handle and the source they work with still
// exist; the instance itself goes last.
void free_instance(evContext ctx, instance *ip)
{
    nmea_pulse_stop(ctx, ip);
    nmea_serial_close(ctx, ip);
    PpsRelease(&ip->pps);
    SourceDel(ip->sid);
    delete ip;
}

int nmea_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    // A missing instance gets the help text without counting as an error; missing arguments for an
    // existing one return -1.
    if ((flag & CFG_HELP) || !ip || !tok[0]) {
        ConfigHelp(f, "nmea $unit pps {pps_params}");
        ConfigHelp(f, "nmea $unit pps {before|after}");
        return (flag & CFG_HELP) || !ip ? 0 : -1;
    }
    // The keyword counts only when it stands alone; everything else, and every show request, goes
    // on to PpsConfig.
    if (!(flag & CFG_SHOW) && !tok[1] &&
        (strcmp(tok[0], "before") == 0 || strcmp(tok[0], "after") == 0)) {
        nmea_pulse_stop(ctx, ip);
        // The first letter is enough here, as the comparisons above let only the two words
        // through.
        ip->order = tok[0][0] == 'b' ? PulseOrder::BEFORE : PulseOrder::AFTER;
        return 0;
    }
    int r = PpsConfig(ctx, f, &ip->pps, tok, flag);
    // A simulation file serves without a device (whose set-up then fails).
    if (!(flag & CFG_SHOW))
        ip->pps_configured = ip->pps->fd >= 0 || ip->pps->simulate;
    if (flag & CFG_SHOW)
        fprintf(f, "%-20.20s %s\n", "order:", ip->order == PulseOrder::BEFORE ? "before" : "after");
    return r;
}

int nmea_offset(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "nmea $unit offset $seconds");
    if (flag & CFG_SHOW) {
        fprintf(f, "offset %.9f\n", ip->offset);
        return 0;
    }
    double v;
    // Both limits are included, so -1 and 1 are accepted; a refused value leaves the previous
    // offset in force.
    if (!finite_number(tok[0], &v) || tok[1] || fabs(v) > 1.0) {
        fprintf(f, "nmea offset: seconds, from -1 to 1\n");
        return -1;
    }
    ip->offset = v;
    return 0;
}

int nmea_votes(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "nmea $unit votes $n");
    if (flag & CFG_SHOW) {
        // Shows the votes the source holds now, not the setting, which is negative while the
        // number follows the satellites in use.
        fprintf(f, "votes %f%s\n", ip->sid->votes, ip->votes < 0 ? " (satellites in use)" : "");
        return 0;
    }
    // Negating drops the fixed number; the source keeps its present votes at this point, as only
    // the setting changes.
    if (flag & CFG_NEGATE) {
        ip->votes = -1;
        return 0;
    }
    double v;
    // Negative numbers are refused because a negative setting is the mark for "no fixed number".
    if (!finite_number(tok[0], &v) || tok[1] || v < 0) {
        fprintf(f, "nmea votes: a number, 0 or more\n");
        return -1;
    }
    ip->votes = v;
    SourceParam(ip->sid, SRC_VOTES, v);
    return 0;
}

int nmea_not_before(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<instance *>(priv);
    if ((flag & CFG_HELP) || !ip)
        return usage(f, flag, "nmea $unit not-before YYYY-MM-DD");
    if (flag & CFG_SHOW) {
        struct tm tm;
        gmtime_r(&ip->not_before, &tm);
        fprintf(f, "not-before %04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return 0;
    }
    Date d;
    // The length is checked before the dashes are indexed, so a short word is never read past its
    // end. "2024-03-15" is then cut into "15", "03" and "2024", the order parse_dmy takes.
    if (!tok[0] || tok[1] || strlen(tok[0]) != 10 || tok[0][4] != '-' || tok[0][7] != '-' ||
        !parse_dmy(std::string(tok[0] + 8, 2), std::string(tok[0] + 5, 2),
                   std::string(tok[0], 4), &d)) {
        fprintf(f, "nmea not-before: a date YYYY-MM-DD\n");
        return -1;
    }
    // The limit is the start of that day in UTC. Clearing rollover_said lets name_second warn once
    // more, since the new limit may change how many eras are added.
    ip->not_before = utc_seconds(d, TimeOfDay{0, 0, 0, 0});
    ip->rollover_said = false;
    return 0;
}

void show_instance(FILE *f, const instance *ip)
{
    // The pulse input shows as "(none)" until configured, then by its device name, or as
    // "simulated" when it has no name.
    fprintf(f, "nmea %lu: serial %s baud %u, pps %s (%s), %s, satellites %d\n", ip->unit,
            ip->serial.empty() ? "(none)" : ip->serial.c_str(), ip->baud,
            ip->pps_configured ? ip->pps->name ? ip->pps->name : "simulated" : "(none)",
            ip->order == PulseOrder::BEFORE ? "before" : "after", ip->fix ? "fix" : "no fix",
            ip->satellites);
    fprintf(f, "\tsentences %lu samples %lu unmatched %lu", ip->sentences, ip->samples,
            ip->unmatched);
    // Counts for verdicts 1 to 5 are printed and index 0 is left out; a verdict added to the
    // enumeration needs this bound raised too.
    for (int v = 1; v < 6; v++)
        fprintf(f, " %s %lu", verdict_name(static_cast<Verdict>(v)), ip->rejected[v]);
    fputc('\n', f);
}

int nmea_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    // Built anew on each call because nmea_cfl is set only in nmea_init and goes back to null in
    // nmea_fini.
    refclock::UnitCommand<instance> c = {"nmea",
                                         "nmea $unit {serial|pps|offset|votes|not-before} ...",
                                         nmea_cfl,     false,
                                         new_instance, free_instance,
                                         show_instance};
    return refclock::unit_command(ctx, f, tok, flag, units, c);
}

} // namespace

extern "C" HORLO_EXPORT const char *nmea_init(evContext)
{
    if (once) {
        warnx("nmea module already loaded");
        return nullptr;
    }
    once = true;
    lnmea = LogNewHandle(Ldebug, "nmea");
    // Created under lnmea, which therefore has to exist first; nmea_fini deletes the two in the
    // opposite order.
    lnmea_serial = LogNewHandle(lnmea, "serial");
    ConfigAdd(nullptr, "nmea", nmea_cmd, "refclock: NMEA 0183 GPS receiver");
    nmea_cfl = ConfigCreate();
    ConfigAdd(nmea_cfl, "serial", nmea_serial, "Serial port");
    ConfigAdd(nmea_cfl, "pps", nmea_pps, "PPS-API configuration");
    ConfigAdd(nmea_cfl, "offset", nmea_offset, "Sentence lateness");
    ConfigAdd(nmea_cfl, "votes", nmea_votes, "Selection votes");
    ConfigAdd(nmea_cfl, "not-before", nmea_not_before, "Earliest date");
    return HORLO_MAGIC;
}

extern "C" HORLO_EXPORT void nmea_fini(evContext ctx)
{
    if (!once)
        return;
    // The instances go first, while the log handles and the subcommand list are still there for
    // whatever their teardown uses.
    refclock::destroy_all(ctx, units, free_instance);
    ConfigDel(nullptr, "nmea");
    ConfigDestroy(nmea_cfl);
    nmea_cfl = nullptr;
    LogDeleteHandle(lnmea_serial);
    LogDeleteHandle(lnmea);
    lnmea = lnmea_serial = nullptr;
    once = false;
}

} // namespace nmea
