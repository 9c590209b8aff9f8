// The "clock" command (show clock): what the discipline does, one item a
// line under fixed labels -- the clock state, the source followed, what is
// served to NTP clients and why time is not served, the frequency and the
// loop filter's stage.
#include "internal.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace {

// Answers one command with a snapshot of the discipline, reading other subsystems' globals and
// changing none of them. init_tracking notes the start time and registers clock_cmd, which prints
// the report from top to bottom and leaves the source, reference time and offset lines to
// print_source_lines. The answer of not_served_why decides both the "Time served" and the "Leap
// status" line, so the two cannot disagree. fini_tracking takes the command away again.
constexpr const char *USAGE = "show clock";

struct timespec started;
bool registered = false; // the command is

// The reference identifier as text: letters for a reference clock, the
// address for an NTP server.
void refid_text(const uint8_t id[4], char *buf, size_t len)
{
    // Has to come before the letter test: with a zero first byte that loop never runs, letters
    // stays true and an empty string would be printed.
    if (!id[0] && !id[1] && !id[2] && !id[3]) {
        snprintf(buf, len, "none");
        return;
    }
    bool letters = true;
    for (int i = 0; i < 4 && id[i]; i++)
        letters = letters && std::isprint(id[i]);
    // The precision of 4 bounds the read, since an identifier of four letters has no terminating
    // NUL.
    if (letters)
        snprintf(buf, len, "%.4s", reinterpret_cast<const char *>(id));
    else
        snprintf(buf, len, "%u.%u.%u.%u", id[0], id[1], id[2], id[3]);
}

const char *source_kind(const struct source *s)
{
    // Four bytes are compared, so the literal's NUL takes part and only an identifier ending in a
    // zero byte matches.
    if (std::memcmp(s->refid, "GPS", 4) == 0)
        return "GPS receiver";
    if (std::memcmp(s->refid, "DCF", 4) == 0)
        return "DCF77 receiver";
    return "NTP server";
}

const char *stage_name(int st)
{
    switch (st) {
    case 0: return "restarting";
    case 1: return "acquiring";
    case 2:
    case 3: return "second order";
    case 4: return "second order, tightening";
    case 5: return "third order";
    }
    return "unknown";
}

// Why NTP clients get no answer; null while time is served.
const char *not_served_why()
{
    if (pll_locked)
        return nullptr;
    // Tested before the state because watch_timer clears pll_locked for a far-off clock even in
    // UTC_LOCK, which would otherwise be reported as "not locked yet".
    if (clockstate_far_off())
        return "the clock is more than 0.128 s off its source";
    switch (clk_state) {
    case NOSRC: return "no source is followed";
    case FRAC_SWITCH:
    case FRAC_TRACK: return "the source gives only the phase; whole seconds never confirmed";
    case UTC_STEP: return "waiting for a sample to set the time";
    case SRC_SWITCH: return "choosing the source to lock to";
    default: return "not locked yet";
    }
}

void print_duration(FILE *f, double s)
{
    // Rounding comes before the split so that it carries through the fields: 86399.6 becomes 86400
    // and prints as "1d 00:00:00", not with 60 seconds.
    long t = std::lround(s);
    if (t >= 86400)
        fprintf(f, "%ldd ", t / 86400);
    fprintf(f, "%02ld:%02ld:%02ld", t / 3600 % 24, t / 60 % 60, t % 60);
}

void print_reference_time(FILE *f, const struct source *s)
{
    // A copy, because TsDiff and TsFormat normalise their argument in place and the source's own
    // timestamp must stay as it is.
    struct ts last = s->last_ts;
    if (last.fmt == TS_INVALID) {
        fprintf(f, "%-17s: none yet\n", "Reference time");
        return;
    }
    char buf[50];
    struct timespec u = evUTCTime();
    struct ts now{};
    now.fmt = TS_TIMESPEC;
    now.ts.ts.sec = static_cast<int32_t>(u.tv_sec);
    now.ts.ts.nsec = static_cast<int32_t>(u.tv_nsec);
    double age = TsDiff(&now, &last);
    fprintf(f, "%-17s: %s (%.1f s ago)\n", "Reference time", TsFormat(&last, buf), age);
}

void print_source_lines(FILE *f)
{
    const struct source *s = sync_source;
    if (!s) {
        // A source can be selected without being followed yet; its name is then given here, and
        // the other two labels are still printed so that the report keeps its lines.
        if (selsrc)
            fprintf(f, "%-17s: none (%s selected)\n", "Source", selsrc->name);
        else
            fprintf(f, "%-17s: none\n", "Source");
        fprintf(f, "%-17s: none\n", "Reference time");
        fprintf(f, "%-17s: none\n", "System offset");
        return;
    }
    fprintf(f, "%-17s: %s (%s)\n", "Source", s->name, source_kind(s));
    print_reference_time(f, s);
    const struct timeline &t = s->t[s->hist0];
    if (t.v[0] == 1)
        fprintf(f, "%-17s: %+.9f s (%s)\n", "System offset", t.d[0],
                t.d[0] > 0 ? "the clock is ahead" : t.d[0] < 0 ? "the clock is behind" : "on time");
    else
        fprintf(f, "%-17s: none (no sample since the last step)\n", "System offset");
}

int clock_cmd(evContext, FILE *f, void *, char **tok, int flag)
{
    // The command takes no arguments: a stray word prints the same help as a help request but
    // returns -1.
    if ((flag & CFG_HELP) || tok[0]) {
        ConfigHelp(f, USAGE);
        return (flag & CFG_HELP) ? 0 : -1;
    }
    char id[20];
    refid_text(sys_refid, id, sizeof id);
    fprintf(f, "%-17s: %s\n", "Clock state", state_name(clk_state));
    print_source_lines(f);
    fprintf(f, "%-17s: %d\n", "Stratum", sys_stratum);
    fprintf(f, "%-17s: %s\n", "Reference ID", id);
    fprintf(f, "%-17s: %+.3f ppm%s\n", "Frequency", pll_frequency * 1e6,
            Dopt ? " (dry run: not written)" : "");
    fprintf(f, "%-17s: %d (%s)\n", "PLL stage", pll_state.st, stage_name(pll_state.st));
    const char *why = not_served_why();
    if (why)
        fprintf(f, "%-17s: no (%s)\n", "Time served", why);
    else
        fprintf(f, "%-17s: yes\n", "Time served");
    fprintf(f, "%-17s: %.9f s\n", "Root delay", sys_delay);
    fprintf(f, "%-17s: %.9f s\n", "Root dispersion", sys_dispersion);
    fprintf(f, "%-17s: %s\n", "Leap status", why ? "not synchronised" : "normal");
    fprintf(f, "%-17s: ", "Uptime");
    struct timespec up = evSubTime(evNowTime(), started);
    print_duration(f, static_cast<double>(up.tv_sec) + up.tv_nsec * 1e-9);
    fputs("\n", f);
    return 0;
}

} // namespace

extern "C" void init_tracking(evContext)
{
    started = evNowTime();
    registered = true;
    ConfigAdd(nullptr, "clock", clock_cmd, "clock tracking (show clock)");
}

extern "C" void fini_tracking(evContext)
{
    // Without a preceding init_tracking, or on a second call, there is no command to delete.
    if (registered)
        ConfigDel(nullptr, "clock");
    registered = false;
}
