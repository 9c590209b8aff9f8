// The DCF77 module: its initialisation, the receiver instances and the
// command "dcf77" with its sub-commands pps, tweak and hist.
//
//   dcf77 $instance pps {pps_params}
//   dcf77 $instance tweak [parameter value]
//   dcf77 $instance hist [zero|dw|dt]
#include "dcf77.h"

#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace dcf77mod {

namespace {

// Every parameter at its default, everything else zero (state DCF_UNCONFIG).
struct dcf77 default_record()
{
    struct dcf77 d{};
    d.max_gap = 10.0;
    d.max_jitter = 0.02;
    d.low_zero = 0.07;
    d.high_zero = 0.14;
    d.low_one = 0.165;
    d.high_one = 0.25;
    d.disproof = 2.0;
    d.timeout = 600.0;
    d.squelch = 0.33;
    d.ts_zero = 0.145;
    d.ts_one = 0.255;
    d.propagation_delay = 0.0;
    d.lockbits = 20.0;
    d.untrack = 2.0;
    d.delay = 0.048;
    return d;
}

} // namespace

struct dcf77 defaults = default_record();

struct dcf77_list dcf77_head = TAILQ_HEAD_INITIALIZER(dcf77_head);
struct configlist *dcf77_cfl;
struct logh *l_debug;
struct logh *l_filter;
struct logh *l_msg;

namespace {

bool once;

// DCF77 sends German civil time; the decoder converts with the local-time
// functions, so the whole process runs in this zone.
constexpr const char BERLIN[] = "Europe/Berlin";
char tz_setting[] = "TZ=Europe/Berlin";

// The sampling instants must keep the timer's schedule valid: both within
// the second after a pulse starts, the second one not before the first.
constexpr double MAX_SAMPLE = 1.0;

void set_timezone()
{
    const char *tz = getenv("TZ");
    if (tz && strcmp(tz, BERLIN) == 0)
        return;
    fprintf(stderr, "setting TZ for dcf77\n");
    putenv(tz_setting);
    tzset();
}

void start_timer(evContext ctx, struct dcf77 *ip)
{
    if (evSetTimer(ctx, dcf77_timer, ip, evConsTime(0, 0), evConsTime(1, 0), &ip->tid) < 0)
        err(1, "evSetTimer() failed %s:%d", __FILE__, __LINE__);
    if (evConfigTimer(ctx, ip->tid, "rate", 0) < 0)
        err(1, "evConfigTimer() failed %s:%d", __FILE__, __LINE__);
}

// Registers the source and the pulse input of a new instance.
bool attach(struct dcf77 *ip)
{
    ip->sid = SourceAdd("dcf77_%lu", ip->unit);
    if (!ip->sid)
        return false;
    SourceRefid(ip->sid, "DCF");
    SourceParam(ip->sid, SRC_UPDATE_RATE, 1.0);
    SourceParam(ip->sid, SRC_LOS_TIMEOUT, 15.0);
    SourceParam(ip->sid, SRC_VOTES, 1.0);
    if (PpsCreate(&ip->pps, 2) != 0) {
        SourceDel(ip->sid);
        return false;
    }
    return true;
}

// ---- tweak ----

struct param {
    const char *name;
    double dcf77::*field;
};

constexpr param PARAMS[] = {
    {"max_gap", &dcf77::max_gap},
    {"propagation_delay", &dcf77::propagation_delay},
    {"max_jitter", &dcf77::max_jitter},
    {"low_zero", &dcf77::low_zero},
    {"high_zero", &dcf77::high_zero},
    {"low_one", &dcf77::low_one},
    {"high_one", &dcf77::high_one},
    {"disproof", &dcf77::disproof},
    {"timeout", &dcf77::timeout},
    {"squelch", &dcf77::squelch},
    {"ts_zero", &dcf77::ts_zero},
    {"ts_one", &dcf77::ts_one},
    {"lockbits", &dcf77::lockbits},
    {"untrack", &dcf77::untrack},
    {"delay", &dcf77::delay},
};

constexpr const char TWEAK_USAGE[] =
    "dcf77 $instance tweak [preamble $string] [max_jitter $n] [low_zero $n] [high_zero $n] "
    "[low_one $n] [high_one $n] [disproof $n] [timeout $n] [squelch $n] [ts_zero $n] "
    "[ts_one $n] [lockbits $n] [untrack $n] [delay $n]";

void tweak_preamble(FILE *f, struct dcf77 *ip, const char *v)
{
    for (int i = 0; i < DCF77_PREAMBLE && v[i] != '\0'; i++) {
        switch (v[i]) {
        case '0': ip->preamble[i] = -1; break;
        case '1': ip->preamble[i] = 1; break;
        case 'x':
        case 'X': ip->preamble[i] = 0; break;
        default: fprintf(f, "Unknown character in preamble ignored\n"); break;
        }
    }
}

// An instance number: decimal, octal with a leading 0, hexadecimal with
// 0x.  strtoul would read "-1" as the largest number and a number too
// large for it as the largest too: neither is the instance meant.
bool parse_unit(const char *text, unsigned long *unit)
{
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    *unit = strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

bool parse_value(const char *text, double *v)
{
    char *end = nullptr;
    errno = 0;
    *v = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && *v >= 0 && std::isfinite(*v);
}

bool is_sampling(double dcf77::*field) { return field == &dcf77::ts_zero || field == &dcf77::ts_one; }

// Sampling instants that would leave the timer without a valid schedule:
// says which bound the new value passed.
bool bad_sampling(FILE *f, double zero, double one, bool zero_new, bool one_new)
{
    const struct {
        const char *name;
        double v;
        bool is_new;
    } given[] = {{"ts_zero", zero, zero_new}, {"ts_one", one, one_new}};
    for (const auto &g : given) {
        if (g.is_new && g.v >= MAX_SAMPLE) {
            fprintf(f, "Sampling instant must lie within the second: %s %g is not below %g s\n", g.name, g.v,
                    MAX_SAMPLE);
            return true;
        }
    }
    if (one >= zero)
        return false;
    if (zero_new && !one_new)
        fprintf(f, "ts_one must not come before ts_zero: ts_zero %g is above its bound ts_one %g "
                   "(set both at once: tweak ts_zero $n ts_one $n)\n", zero, one);
    else if (one_new && !zero_new)
        fprintf(f, "ts_one must not come before ts_zero: ts_one %g is below its bound ts_zero %g "
                   "(set both at once: tweak ts_zero $n ts_one $n)\n", one, zero);
    else
        fprintf(f, "ts_one must not come before ts_zero: ts_one %g is below ts_zero %g\n", one, zero);
    return true;
}

// Sets ts_zero or ts_one, and the other one too if the command names it
// next: from the defaults ts_zero can only go past ts_one together with it.
int tweak_sampling(FILE *f, struct dcf77 *ip, double dcf77::*field, double v, char **more)
{
    double zero = ip->ts_zero, one = ip->ts_one;
    (field == &dcf77::ts_zero ? zero : one) = v;
    bool zero_new = field == &dcf77::ts_zero, one_new = !zero_new;
    const char *other = zero_new ? "ts_one" : "ts_zero";
    if (more[0] && strcmp(more[0], other) == 0) {
        double w;
        if (!more[1] || !parse_value(more[1], &w)) {
            fprintf(f, more[1] ? "Invalid numerical argument\n" : "Specify value for parameter\n");
            return -1;
        }
        (zero_new ? one : zero) = w;
        zero_new = one_new = true;
    }
    if (bad_sampling(f, zero, one, zero_new, one_new))
        return -1;
    ip->ts_zero = zero;
    ip->ts_one = one;
    ip->sample_zero = evSecTime(zero);
    ip->sample_one = evSecTime(one);
    return 0;
}

// ---- hist ----

// Column bound of a width histogram, in bins, within the existing bins.
int width_bound(double seconds)
{
    double b = floor(seconds / DWHIST_BIN);
    if (!(b >= 0))
        return 0;
    return b >= DWHIST_BINS ? DWHIST_BINS : static_cast<int>(b);
}

void print_width_hist(FILE *f, const struct dcf77 *ip)
{
    const int b[6] = {0,
                      width_bound(ip->low_zero),
                      width_bound(ip->high_zero),
                      width_bound(ip->low_one),
                      width_bound(ip->high_one),
                      DWHIST_BINS};
    fprintf(f, "dW [s] histogram\n");
    fprintf(f, "|%-14s|%-14s|%-14s|%-14s|%-14s|\n", " too short", " zero bit", " in between",
            " one bit", " too long");
    for (int r = 0; r < DWHIST_BINS; r++) {
        bool any = false;
        for (int k = 0; k < 5; k++) {
            int n = b[k] + r;
            if (n < b[k + 1] && n < DWHIST_BINS) {
                fprintf(f, "|%.3f %8u", n * DWHIST_BIN, ip->dwhist[n]);
                any = true;
            } else {
                fprintf(f, "|              ");
            }
        }
        fprintf(f, "|\n");
        if (!any)
            break;
    }
    fprintf(f, "\n");
}

void print_interval_hist(FILE *f, const struct dcf77 *ip)
{
    constexpr int ROWS = 12, COLUMNS = 5;
    fprintf(f, "dT [s] histogram\n");
    for (int r = 0; r < ROWS; r++) {
        for (int c = 0; c < COLUMNS; c++) {
            int n = ROWS * c + r;
            fprintf(f, "|%2d %9u", n, ip->dthist[n]);
        }
        fprintf(f, "|\n");
    }
    fprintf(f, "\n");
}

char preamble_char(int v) { return v < 0 ? '0' : v > 0 ? '1' : 'X'; }

} // namespace

struct dcf77 *dcf77_instance(evContext ctx, unsigned long unit, int create)
{
    struct dcf77 *ip;
    TAILQ_FOREACH(ip, &dcf77_head, next)
        if (ip->unit == unit)
            return ip;
    if (!create)
        return nullptr;
    ip = static_cast<struct dcf77 *>(calloc(1, sizeof *ip));
    if (!ip)
        return nullptr;
    *ip = defaults;
    ip->unit = unit;
    // Without its source or pulse input an instance is of no use: it is
    // not created at all.
    if (!attach(ip)) {
        free(ip);
        return nullptr;
    }
    TAILQ_INSERT_TAIL(&dcf77_head, ip, next);
    ip->sample_zero = evSecTime(ip->ts_zero);
    ip->sample_one = evSecTime(ip->ts_one);
    ip->minute = 0;
    ip->target = -1;
    ip->lasti = -1;
    // Steps counted before the instance existed are not its own to follow:
    // with the counter behind, its first expiry restarts the decoder once.
    ip->stepped = ip->clock_step == clock_step ? clock_stepped : NAN;
    struct timespec now = evUTCTime();
    ip->ts[2] = {};
    ip->ts[2].fmt = TS_TIMESPEC;
    ip->ts[2].ts.ts.sec = static_cast<int32_t>(now.tv_sec);
    ip->ts[2].ts.ts.nsec = static_cast<int32_t>(now.tv_nsec);
    start_timer(ctx, ip);
    set_timezone();
    dcf77_change_state(ip, DCF_INIT);
    return ip;
}

int dcf77_dcf77(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (!tok[0]) {
        fprintf(f, "Specify DCF77 unit number\n");
        return -1;
    }
    unsigned long unit;
    if (!parse_unit(tok[0], &unit)) {
        fprintf(f, "DCF77 unit number not numeric\n");
        return -1;
    }
    if (flag & CFG_NEGATE) {
        if (dcf77_instance(ctx, unit, 0))
            fprintf(f, "XXX: no dcf77\n");
        return 0;
    }
    // Asking creates nothing: help answers from the defaults, show needs
    // the instance.
    struct dcf77 *ip = dcf77_instance(ctx, unit, 0);
    if (!ip && (flag & CFG_HELP)) {
        struct dcf77 asked = defaults;
        asked.unit = unit;
        return ConfigCall(dcf77_cfl, ctx, f, &asked, tok + 1, flag);
    }
    if (!ip && (flag & CFG_SHOW)) {
        fprintf(f, "dcf77 %lu: no such instance\n", unit);
        return -1;
    }
    if (!ip)
        ip = dcf77_instance(ctx, unit, 1);
    if (!ip)
        return ENOMEM;
    return ConfigCall(dcf77_cfl, ctx, f, ip, tok + 1, flag);
}

int dcf77_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct dcf77 *>(priv);
    if (!tok[0] || (flag & CFG_HELP)) {
        ConfigHelp(f, "dcf77 $instance pps {pps_params}");
        return 0;
    }
    return PpsConfig(ctx, f, &ip->pps, tok, flag);
}

int dcf77_tweak(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct dcf77 *>(priv);
    if (flag & CFG_SHOW) {
        dcf77_showparam(f, ip);
        return 0;
    }
    if ((flag & CFG_HELP) || !tok[0]) {
        ConfigHelp(f, TWEAK_USAGE);
        return 0;
    }
    if (!tok[1]) {
        fprintf(f, "Specify value for parameter\n");
        return -1;
    }
    if (strcmp(tok[0], "preamble") == 0) {
        tweak_preamble(f, ip, tok[1]);
        return 0;
    }
    double v;
    if (!parse_value(tok[1], &v)) {
        fprintf(f, "Invalid numerical argument\n");
        return -1;
    }
    for (const param &p : PARAMS) {
        if (strcmp(tok[0], p.name) != 0)
            continue;
        if (is_sampling(p.field))
            return tweak_sampling(f, ip, p.field, v, tok + 2);
        ip->*p.field = v;
        if (p.field == &dcf77::delay)
            dcf77_change_state(ip, DCF_INIT);
        return 0;
    }
    fprintf(f, "Unknown parameter\n");
    return -1;
}

int dcf77_hist(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct dcf77 *>(priv);
    const char *which = tok[0];
    if (which && strcmp(which, "zero") == 0) {
        if (!(flag & (CFG_HELP | CFG_SHOW))) {
            memset(ip->dwhist, 0, sizeof ip->dwhist);
            memset(ip->dthist, 0, sizeof ip->dthist);
        }
        return 0;
    }
    if (!which || strcmp(which, "dw") == 0)
        print_width_hist(f, ip);
    if (!which || strcmp(which, "dt") == 0)
        print_interval_hist(f, ip);
    return 0;
}

void dcf77_showparam(FILE *f, const struct dcf77 *ip)
{
    fprintf(f, "%-20.20s %.0f seconds\n", "propagation_delay:", ip->propagation_delay);
    fprintf(f, "%-20.20s %.0f seconds\n", "max_gap:", ip->max_gap);
    fprintf(f, "%-20.20s %.3f seconds\n", "max_jitter:", ip->max_jitter);
    fprintf(f, "%-20.20s %.3f seconds\n", "low_zero:", ip->low_zero);
    fprintf(f, "%-20.20s %.3f seconds\n", "high_zero:", ip->high_zero);
    fprintf(f, "%-20.20s T+%.3f seconds\n", "ts_zero:", ip->ts_zero);
    fprintf(f, "%-20.20s %.3f seconds\n", "low_one:", ip->low_one);
    fprintf(f, "%-20.20s %.3f seconds\n", "high_one:", ip->high_one);
    fprintf(f, "%-20.20s T+%.3f seconds\n", "ts_one:", ip->ts_one);
    fprintf(f, "%-20.20s %.0f claims\n", "disproof:", ip->disproof);
    fprintf(f, "%-20.20s %.0f seconds\n", "timeout:", ip->timeout);
    fprintf(f, "%-20.20s %.0f %% noise\n", "squelch:", ip->squelch * 100);
    fprintf(f, "%-20.20s %.0f bits\n", "lockbits:", ip->lockbits);
    fprintf(f, "%-20.20s %.0f bits\n", "untrack:", ip->untrack);
    fprintf(f, "%-20.20s %.6f seconds\n", "delay:", ip->delay);
    fprintf(f, "%-20.20s ", "preamble:");
    for (int v : ip->preamble)
        fputc(preamble_char(v), f);
    fputc('\n', f);
}

} // namespace dcf77mod

using namespace dcf77mod;

// Back to the state before dcf77_init: every instance's timer and pulse
// input released, the commands and log handles gone.  The sources stay as
// they were in the status file, for its readers; the registry's own
// finaliser releases them.
extern "C" HORLO_EXPORT void dcf77_fini(evContext ctx)
{
    if (!once)
        return;
    while (struct dcf77 *ip = TAILQ_FIRST(&dcf77_head)) {
        TAILQ_REMOVE(&dcf77_head, ip, next);
        if (evClearTimer(ctx, ip->tid) < 0)
            err(1, "evClearTimer() failed %s:%d", __FILE__, __LINE__);
        PpsRelease(&ip->pps);
        free(ip);
    }
    ConfigDestroy(dcf77_cfl);
    dcf77_cfl = nullptr;
    ConfigDel(nullptr, "dcf77");
    LogDeleteHandle(l_debug);  // and "filter" and "msg" below it
    l_debug = l_filter = l_msg = nullptr;
    once = false;
}

extern "C" HORLO_EXPORT const char *dcf77_init(evContext)
{
    if (once) {
        warnx("dcf77 module already loaded");
        return nullptr;
    }
    once = true;
    l_debug = LogNewHandle(Ldebug, "dcf77");
    l_filter = LogNewHandle(l_debug, "filter");
    l_msg = LogNewHandle(l_debug, "msg");
    ConfigAdd(nullptr, "dcf77", dcf77_dcf77, "refclock: DCF77 pulses");
    dcf77_cfl = ConfigCreate();
    ConfigAdd(dcf77_cfl, "pps", dcf77_pps, "PPS-API configuration");
    ConfigAdd(dcf77_cfl, "tweak", dcf77_tweak, "Tweak parameters");
    ConfigAdd(dcf77_cfl, "hist", dcf77_hist, "Pulse Histograms");
    return HORLO_MAGIC;
}
