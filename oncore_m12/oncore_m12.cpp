// The Oncore M12 module: initialisation, the "m12" command and its
// instances.  Each instance is one receiver on a serial port with its 1 PPS
// output on a pulse input, and one time source "m12_<unit>".
//
//   m12 $instance serial $filename
//   m12 $instance pps {pps_param}
//   m12 $instance almanac $filename
#include "oncore_m12.h"


#include <err.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace oncore_m12 {

struct instance_list instance_head = TAILQ_HEAD_INITIALIZER(instance_head);
struct configlist *m12_cfl;
struct logh *lm12_debug;
struct logh *lm12_serial;
struct logh *lm12_msg;
struct oncore_msg **oncore_msgs;

namespace {

bool once;

constexpr double UPDATE_RATE = 1.0;
constexpr double LOS_TIMEOUT = 15.0;

struct handler_row {
    const char *id;
    msgin_t *handler;
};

constexpr handler_row HANDLERS[] = {
    {"Bb", handle_Bb}, {"Cb", handle_Cb}, {"Ch", handle_NOOP}, {"Ha", handle_Ha},
    {"Hn", handle_Hn}, {"Cf", handle_Cf}, {"Ia", handle_Ia},   {"Gj", handle_Gj},
};

void attach_handlers()
{
    for (const auto &h : HANDLERS) {
        struct oncore_msg *mp = oncore_lookup(reinterpret_cast<const unsigned char *>(h.id));
        if (!mp)
            LOGASSERT("no catalogue entry for %s", h.id);
        mp->handler = h.handler;
    }
}

struct instance *find_instance(u_int unit)
{
    struct instance *ip;
    TAILQ_FOREACH(ip, &instance_head, next)
        if (ip->unit == unit)
            return ip;
    return nullptr;
}

void free_instance(struct instance *ip)
{
    free(ip->serial);
    free(ip->almanac_file);
    free(ip->almanac_job);
    free(ip->almanac);
    delete ip;
}

} // namespace

struct instance *m12_instance(evContext ctx, u_int unit, int create)
{
    struct instance *ip = find_instance(unit);
    if (ip || !create)
        return ip;
    ip = new (std::nothrow) instance{};
    if (!ip)
        return nullptr;
    ip->unit = unit;
    ip->serial_fd = -1;
    ip->almanac_file = strdup(ALMANAC_DEFAULT_PATH);
    struct source *sid = SourceAdd("m12_%u", unit);
    if (!ip->almanac_file || !sid || PpsCreate(&ip->pps, 1) != 0) {
        if (sid)
            SourceDel(sid);
        PpsRelease(&ip->pps);
        free_instance(ip);
        return nullptr;
    }
    ip->sid = sid;
    TAILQ_INSERT_TAIL(&instance_head, ip, next);
    SourceRefid(sid, "GPS");
    SourceParam(sid, SRC_UPDATE_RATE, UPDATE_RATE);
    SourceParam(sid, SRC_LOS_TIMEOUT, LOS_TIMEOUT);
    // From <unconfigured>: without a serial port it settles there again.
    oncore_state(ctx, ip, ST_CONFIG);
    return ip;
}

int m12_m12(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (!tok || !tok[0]) {
        fprintf(f, "Specify M12 unit number\n");
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long unit = strtoul(tok[0], &end, 0);
    if (end == tok[0] || *end != '\0' || errno != 0 || unit > UINT_MAX) {
        fprintf(f, "M12 unit number not numeric\n");
        return -1;
    }
    // "no m12 $unit" alone: instances are never removed.  With a sub-command
    // the "no" belongs to it ("no m12 0 almanac x" turns the cache off).
    if ((flag & CFG_NEGATE) && !tok[1]) {
        if (m12_instance(ctx, static_cast<u_int>(unit), 0))
            fprintf(f, "XXX: no m12\n");
        return 0;
    }
    // Asking creates nothing: help answers for a blank instance, show
    // needs the instance.
    struct instance *ip = m12_instance(ctx, static_cast<u_int>(unit), 0);
    if (!ip && (flag & CFG_HELP)) {
        struct instance asked{};
        asked.unit = static_cast<u_int>(unit);
        asked.serial_fd = -1;
        return ConfigCall(m12_cfl, ctx, f, &asked, tok + 1, flag);
    }
    if (!ip && (flag & CFG_SHOW)) {
        fprintf(f, "m12 %lu: no such instance\n", unit);
        return -1;
    }
    if (!ip)
        ip = m12_instance(ctx, static_cast<u_int>(unit), 1);
    if (!ip)
        return ENOMEM;
    return ConfigCall(m12_cfl, ctx, f, ip, tok + 1, flag);
}

int m12_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct instance *>(priv);
    if (tok && tok[0] && !(flag & CFG_HELP))
        return PpsConfig(ctx, f, &ip->pps, tok, flag);
    ConfigHelp(f, "m12 $instance pps {pps_param}");
    return 0;
}

extern "C" HORLO_EXPORT const char *oncore_m12_init(evContext)
{
    if (once) {
        warnx("oncore_m12 module already loaded");
        return nullptr;
    }
    once = true;
    lm12_debug = LogNewHandle(Ldebug, "m12");
    lm12_serial = LogNewHandle(lm12_debug, "serial");
    lm12_msg = LogNewHandle(lm12_debug, "msg");
    if (init_oncore_tables() < 0)
        return nullptr;
    attach_handlers();
    ConfigAdd(nullptr, "m12", m12_m12, "refclock: Motorola Oncore M12");
    m12_cfl = ConfigCreate();
    ConfigAdd(m12_cfl, "almanac", m12_almanac, "Almanac cache file");
    ConfigAdd(m12_cfl, "serial", m12_serial, "Serial port");
    ConfigAdd(m12_cfl, "pps", m12_pps, "PPS-API configuration");
    return HORLO_MAGIC;
}

// Back to the state before oncore_m12_init: every instance's almanac worker
// joined, its watchdog stopped, its serial port closed, its pulse input
// released, the commands, log handles and message index gone.  Its source
// stays as it was in the status file; the registry releases it.
extern "C" HORLO_EXPORT void oncore_m12_fini(evContext ctx)
{
    if (!once)
        return;
    while (struct instance *ip = TAILQ_FIRST(&instance_head)) {
        TAILQ_REMOVE(&instance_head, ip, next);
        almanac_join(ip);
        // A watchdog that already fired is gone: its clearing may fail.
        if (ip->reset_timer.opaque)
            evClearTimer(ctx, ip->reset_timer);
        m12_serial_close(ctx, ip);
        PpsRelease(&ip->pps);
        free_instance(ip);
    }
    ConfigDel(nullptr, "m12");
    ConfigDestroy(m12_cfl);
    m12_cfl = nullptr;
    for (struct logh **h : {&lm12_msg, &lm12_serial, &lm12_debug}) {
        LogDeleteHandle(*h);
        *h = nullptr;
    }
    free_oncore_tables();
    once = false;
}

} // namespace oncore_m12
