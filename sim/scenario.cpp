// horlosim's command line.
#include "scenario.h"

#include "m12model.h"
#include "nmeamodel.h"
#include "ntpclient.h"
#include "ntpserver.h"
#include "simnet.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <set>

namespace {

// True UTC where a scenario starts unless told otherwise.
constexpr time_t DEFAULT_START = 1797552000; // 2026-12-18T00:00:00Z
constexpr double DEFAULT_DURATION = 3600;
// Beyond this the kernel interface could not correct the oscillator at all:
// a bare "30" is far more likely a forgotten "ppm" than a real scenario.
constexpr double MAX_FREQ = 1e-3;
// 31622400 s, the length of a leap year. It also bounds the time at which a --step may happen.
constexpr double MAX_DURATION = 366 * 86400.0;
constexpr double MAX_OFFSET = 366 * 86400.0;
// Timestamps of the daemon carry 32-bit seconds.
constexpr double LAST_SECOND = 2147483647.0;

// Numbering starts at 256, above any character code, so a long option cannot be taken for a short
// one in apply_option's switch. The error text in parse_scenario relies on the same border.
enum long_only {
    OPT_START = 256,
    OPT_DURATION,
    OPT_SEED,
    OPT_OFFSET,
    OPT_FREQ,
    OPT_WANDER,
    OPT_PPS,
    OPT_TRACE,
    OPT_STATUS,
    OPT_STDIN,
    OPT_STEP,
    OPT_M12,
    OPT_DRIFT,
    OPT_PLOT,
    OPT_NMEA,
    OPT_LEAP,
    OPT_NTP,
    OPT_NTP_CLIENT,
    OPT_LEAPFILE,
};

// --help shares the value of -h, so both take one path. The all-zero entry at the end tells
// getopt_long where the table stops.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"start", required_argument, nullptr, OPT_START},
    {"duration", required_argument, nullptr, OPT_DURATION},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"offset", required_argument, nullptr, OPT_OFFSET},
    {"freq", required_argument, nullptr, OPT_FREQ},
    {"wander", required_argument, nullptr, OPT_WANDER},
    {"pps", required_argument, nullptr, OPT_PPS},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"status-file", required_argument, nullptr, OPT_STATUS},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"stdin", no_argument, nullptr, OPT_STDIN},
    {"step", required_argument, nullptr, OPT_STEP},
    {"m12", required_argument, nullptr, OPT_M12},
    {"drift-file", required_argument, nullptr, OPT_DRIFT},
    {"nmea", required_argument, nullptr, OPT_NMEA},
    {"leap", required_argument, nullptr, OPT_LEAP},
    {"ntp", required_argument, nullptr, OPT_NTP},
    {"ntp-client", required_argument, nullptr, OPT_NTP_CLIENT},
    {"leapfile", no_argument, nullptr, OPT_LEAPFILE},
    {nullptr, 0, nullptr, 0},
};

// head is written only on a match: "30ppm" with suffix "ppm" leaves "30". A text that is just the
// suffix matches with an empty head, which parse_number then refuses.
bool ends_with(const std::string &s, const char *suffix, std::string &head)
{
    size_t n = strlen(suffix);
    if (s.size() < n || s.compare(s.size() - n, n, suffix) != 0)
        return false;
    head = s.substr(0, s.size() - n);
    return true;
}

// strtoul would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
// first character has to be a digit. errno is cleared first because strtoul sets it on overflow
// but does not reset it on success.
bool parse_seed(const std::string &text, unsigned long &v)
{
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    v = strtoul(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Applies one option; returns false with error set when its value is bad.
bool apply_option(int ch, const char *arg, scenario &sc, std::string &error)
{
    // Options without a value come with a null arg, which reads as an empty string here.
    std::string a = arg ? arg : "";
    double v = 0;
    switch (ch) {
    case 'f': sc.config = a; return true;
    case 'd': sc.dopt++; return true;
    case 'D': sc.Dopt++; return true;
    case OPT_STDIN: sc.read_stdin = true; return true;
    // Receiver and server texts are collected as given, in command-line order, and are not checked
    // here.
    case OPT_M12: sc.m12.push_back(a); return true;
    case OPT_DRIFT:
        if (a.empty()) {
            error = "--drift-file needs a file name";
            return false;
        }
        sc.drift_file = a;
        return true;
    case OPT_PLOT:
        if (a.empty()) {
            error = "--plot needs a file name";
            return false;
        }
        sc.plot = a;
        return true;
    case OPT_NMEA: sc.nmea.push_back(a); return true;
    case OPT_NTP: sc.ntp.push_back(a); return true;
    case OPT_NTP_CLIENT:
        // A non-empty ntp_client doubles as the mark that the option was seen. That is why an
        // empty value has to be refused: it would look like an option never given.
        if (a.empty() || !sc.ntp_client.empty()) {
            error = a.empty() ? "--ntp-client needs the seconds between requests" : "--ntp-client: given twice";
            return false;
        }
        sc.ntp_client = a;
        return true;
    case OPT_LEAPFILE: sc.leap_list = true; return true;
    case OPT_LEAP: {
        sim_leap l;
        if (!leap_parse(a, l, error))
            return false;
        // Two leaps at the same instant are refused before the insertion, so the instants in
        // sc.leaps stay distinct.
        for (const sim_leap &old : sc.leaps)
            if (old.at == l.at) {
                error = "--leap: the leap second of that day given twice: \"" + a + "\"";
                return false;
            }
        // Inserting at the upper bound keeps the list in order of time, whatever the order on the
        // command line. The binary search itself relies on the list being sorted already.
        sc.leaps.insert(std::upper_bound(sc.leaps.begin(), sc.leaps.end(), l,
                                         [](const sim_leap &x, const sim_leap &y) { return x.at < y.at; }),
                        l);
        return true;
    }
    case OPT_TRACE:
    case OPT_STATUS:
        if (a.empty()) {
            error = std::string(ch == OPT_TRACE ? "--trace" : "--status-file") + " needs a file name";
            return false;
        }
        (ch == OPT_TRACE ? sc.trace : sc.status_file) = a;
        return true;
    case OPT_START:
        if (parse_utc(a, sc.start))
            return true;
        error = "--start: not a UTC time like 2026-12-18T00:00:00Z or @seconds: \"" + a + "\"";
        return false;
    case OPT_DURATION:
        // The value is parsed into v and copied to the scenario after the range check, because the
        // parsers may write their output even for a text that is then refused. The other numeric
        // options follow the same pattern.
        if (parse_duration(a, v) && v > 0 && v <= MAX_DURATION) {
            sc.duration = v;
            return true;
        }
        error = "--duration: want a positive time of at most 366d, like 3600, 90m, 24h: \"" + a + "\"";
        return false;
    case OPT_SEED:
        if (parse_seed(a, sc.seed))
            return true;
        error = "--seed: want a non-negative integer: \"" + a + "\"";
        return false;
    case OPT_OFFSET:
        if (parse_number(a, v) && std::fabs(v) <= MAX_OFFSET) {
            sc.offset = v;
            return true;
        }
        error = "--offset: want seconds, at most a year either way: \"" + a + "\"";
        return false;
    case OPT_FREQ:
        // "30ppm" arrives as 3e-5 and passes, while a bare "30" stays 30 and is refused.
        if (parse_scaled(a, v) && std::fabs(v) <= MAX_FREQ) {
            sc.freq = v;
            return true;
        }
        error = "--freq: want a frequency error of at most 1000ppm, like 30e-6 or 30ppm: \"" + a + "\"";
        return false;
    case OPT_WANDER:
        if (parse_scaled(a, v) && v >= 0 && v <= MAX_FREQ) {
            sc.wander = v;
            return true;
        }
        error = "--wander: want a non-negative random walk, like 1e-9 or 1ppb: \"" + a + "\"";
        return false;
    // Jumps are appended in the order given, not sorted by time as the leaps are. The local j
    // keeps a half-parsed jump out of the scenario.
    case OPT_STEP: {
        scenario::clock_jump j;
        if (parse_jump(a, j)) {
            sc.jumps.push_back(j);
            return true;
        }
        error = "--step: want T:S, the clock moved by S seconds (at most a year) at T after "
                "the start, like 30m:-0.5: \"" + a + "\"";
        return false;
    }
    case OPT_PPS: {
        pulse_input in;
        if (!parse_pulse_input(a, in, error))
            return false;
        // Devices are compared by their text alone, so two spellings of one path count as
        // different inputs.
        for (const auto &old : sc.inputs)
            if (old.path == in.path) {
                error = "--pps: device " + in.path + " given twice";
                return false;
            }
        sc.inputs.push_back(in);
        return true;
    }
    // Reached when an option is in the table but has no case above, so a new entry in long_options
    // needs its case here too.
    default:
        error = "internal: unhandled option";
        return false;
    }
}

// Combines three options, so it can run only once all of them are read. The offset widens the span
// at both ends, as the system clock may be ahead or behind: a start of @0 with an offset of 5
// gives a first second of -5 and is refused. The default run ends at 1797552000 + 3600 + 1, well
// below the limit.
bool check_range(const scenario &sc, std::string &error)
{
    double first = static_cast<double>(sc.start.tv_sec) - std::fabs(sc.offset);
    double last = static_cast<double>(sc.start.tv_sec) + sc.duration + std::fabs(sc.offset) + 1;
    if (first < 0 || last > LAST_SECOND) {
        error = "the simulated time (start, duration and offset) must lie between 1970 and 2038";
        return false;
    }
    return true;
}

} // namespace

// strtod skips leading spaces, hence the test in front. It also accepts "inf" and "nan" and
// returns infinity on overflow, all of which isfinite turns down. v may be overwritten even when
// the result is false, so callers must not use it then.
bool parse_number(const std::string &text, double &v)
{
    if (text.empty() || isspace(static_cast<unsigned char>(text[0])))
        return false;
    char *end = nullptr;
    v = strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

// "30ppm" gives 30 * 1e-6 = 3e-5. With a bad number before the suffix, as in "xppm", the last line
// tries the whole text and fails on it too, so no separate error path is needed.
bool parse_scaled(const std::string &text, double &v)
{
    std::string head;
    if (ends_with(text, "ppm", head) && parse_number(head, v)) {
        v *= 1e-6;
        return true;
    }
    if (ends_with(text, "ppb", head) && parse_number(head, v)) {
        v *= 1e-9;
        return true;
    }
    return parse_number(text, v);
}

// "90m" gives 90 * 60 = 5400, and a plain number counts as seconds. One suffix is allowed: "1h30m"
// leaves "1h30" as its number and is refused. Negative times pass, so the callers check the sign.
bool parse_duration(const std::string &text, double &v)
{
    static const struct { const char *suffix; double scale; } units[] = {
        {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400},
    };
    std::string head;
    for (const auto &u : units)
        if (ends_with(text, u.suffix, head) && parse_number(head, v)) {
            v *= u.scale;
            return true;
        }
    return parse_number(text, v);
}

bool parse_utc(const std::string &text, struct timespec &ts)
{
    // The "@" form takes whole seconds since 1970. parse_seed already rejects signs, spaces and
    // fractions, and the limit keeps the start within 32-bit seconds.
    if (!text.empty() && text[0] == '@') {
        std::string digits = text.substr(1);
        unsigned long s = 0;
        if (!parse_seed(digits, s) || s > static_cast<unsigned long>(INT32_MAX))
            return false;
        ts = {static_cast<time_t>(s), 0};
        return true;
    }
    struct tm tm = {};
    int used = 0;
    // %n stores the number of characters read and is not counted in the result of 6. Requiring 19
    // of them, the length of 2026-12-18T00:00:00, refuses shortened fields such as 2026-1-8T0:0:0,
    // which has 14.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6 || used != 19)
        return false;
    const char *p = text.c_str() + used;
    long nsec = 0;
    if (*p == '.') {
        // The first digit is worth 100000000 ns and each further one a tenth of that: ".25" gives
        // 200000000 + 50000000. After nine digits scale is 0, so the rest is read but cut off, not
        // rounded.
        long scale = 100000000;
        for (++p; isdigit(static_cast<unsigned char>(*p)); ++p, scale /= 10)
            if (scale > 0)
                nsec += (*p - '0') * scale;
        // The loop stopped right behind the point, so there was no digit at all.
        if (p[-1] == '.')
            return false;
    }
    // The Z may be left out, and the time is still taken as UTC. Any other text behind the
    // seconds, such as a zone offset, is refused.
    if (*p == 'Z')
        ++p;
    if (*p != '\0')
        return false;
    // Keeps the fields as typed, since timegm rewrites tm in place. The comparison below needs
    // both: 24:00:00 comes back as 00:00:00 of the next day and no longer matches.
    struct tm want = tm;
    // struct tm counts years from 1900 and months from 0. The comparison below undoes both shifts.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm);
    // timegm normalises 2026-02-30 into March: refuse what it had to move.
    if (t == static_cast<time_t>(-1) || tm.tm_year + 1900 != want.tm_year ||
        tm.tm_mon + 1 != want.tm_mon || tm.tm_mday != want.tm_mday ||
        tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
        return false;
    ts = {t, nsec};
    return true;
}

bool parse_jump(const std::string &text, scenario::clock_jump &j)
{
    // The first colon splits the text: "30m:-0.5" gives at = 1800 and by = -0.5. The time may
    // carry a suffix, the step is plain seconds. On false, j may already hold the time, so callers
    // must drop it.
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    return parse_duration(text.substr(0, colon), j.at) && j.at >= 0 && j.at <= MAX_DURATION &&
           parse_number(text.substr(colon + 1), j.by) && std::fabs(j.by) <= MAX_OFFSET;
}

bool parse_pulse_input(const std::string &text, pulse_input &in, std::string &error)
{
    size_t colon = text.find(':');
    // The device name ends at the first colon and so cannot contain one itself. Both sides must
    // have text.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "--pps: want DEVICE:KIND[,key=value...], like /dev/pps0:pulse,jitter=1e-6: \"" + text + "\"";
        return false;
    }
    in = pulse_input{};
    in.path = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    // Needed because storing into args would silently let a repeated key replace the earlier
    // value.
    std::set<std::string> seen;
    size_t pos = 0;
    // pos moves past the end after the last item, which ends the loop: for "pulse,jitter=1e-6", 17
    // characters long, it goes 0, 6, 18. The test is <= so that a trailing comma still yields one
    // empty item: "pulse," comes round with pos 6 and is refused below instead of passing
    // unnoticed.
    for (bool first = true; pos <= rest.size(); first = false) {
        size_t comma = rest.find(',', pos);
        std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        // Without "=" eq is npos and the key is the whole item.
        std::string key = item.substr(0, eq);
        if (key.empty() || (eq != std::string::npos && eq + 1 == item.size())) {
            error = "--pps " + in.path + ": empty or incomplete item \"" + item + "\"";
            return false;
        }
        // The first item names the kind and may carry a value as well: "file=EDGES" sets the kind
        // to "file" and goes on to store "EDGES" under args["file"]. "pulse" sets the kind and
        // stores nothing.
        if (first)
            in.kind = key;
        if (eq == std::string::npos) {
            if (!first) {
                error = "--pps " + in.path + ": \"" + item + "\" is not key=value";
                return false;
            }
            continue;
        }
        if (!seen.insert(key).second) {
            error = "--pps " + in.path + ": \"" + key + "\" given twice";
            return false;
        }
        // The value runs to the end of the item, so it may hold further "=" signs but no comma.
        // Neither kinds, keys nor values are checked for meaning here; they stay text.
        in.args[key] = item.substr(eq + 1);
    }
    return true;
}

void print_usage_line(FILE *f, const char *prog)
{
    fprintf(f, "Usage: %s [-d] [-D] [-f config-file] [scenario options]\n", prog);
}

void print_usage(FILE *f, const char *prog)
{
    print_usage_line(f, prog);
    // The SIMNET_ and NTP_CLIENT_ADDR names are string literals joined into the text at compile
    // time. fputs does no formatting, so a percent sign in the help would print as it stands.
    fputs(
        "Runs horlod's subsystems and modules in simulated time against a simulated\n"
        "system clock and simulated pulse inputs; the real clock is never touched.\n"
        "\n"
        "  -f file              configuration file, in the daemon's command language\n"
        "  -d                   debug level as in horlod (twice: event-library debug)\n"
        "  -D                   the daemon leaves the simulated clock alone (free run)\n"
        "  --stdin              also read commands from standard input\n"
        "  --start UTC          true time at the start: 2026-12-18T00:00:00Z or @seconds\n"
        "                       (default 2026-12-18T00:00:00Z)\n"
        "  --duration T         simulated time to run: seconds or with s, m, h, d\n"
        "                       (default 3600)\n"
        "  --seed N             seed of every random process (default 1)\n"
        "  --offset S           initial offset of the system clock, seconds (+: ahead)\n"
        "  --freq F             oscillator frequency error: 30e-6, 30ppm (+: runs fast)\n"
        "  --wander W           random walk of the frequency per sqrt(s): 1e-9, 1ppb\n"
        "  --step T:S           at T after the start, someone else steps the system\n"
        "                       clock by S seconds (repeatable)\n"
        "  --pps DEV:SIGNAL     feed the pulse input DEV (as named in the configuration):\n"
        "        DEV:pulse[,width=S][,jitter=S][,dropout=P][,lost=T,back=T][,delay=S]\n"
        "                       1 PPS at every true second (defaults: width 0.1,\n"
        "                       jitter 0, dropout 0), Gaussian jitter, P = chance a\n"
        "                       pulse is missing; no pulses from lost to back\n"
        "                       (seconds after the start); a receiver off by delay\n"
        "                       (-0.4 to 0.35 s, default 0)\n"
        "        DEV:dcf77[,ber=P][,drop=P][,extra=P][,jitter=S][,delay=S]\n"
        "                       a DCF77 receiver's pulses (German civil time): the\n"
        "                       chance of the other bit's width, of a missing pulse,\n"
        "                       of a spike; edge jitter; delay 0.048 s by default\n"
        "        DEV:file=EDGES  pulse edges in true time, one pulse a line:\n"
        "                       \"assert-s .assert-ns seq clear-s .clear-ns seq\"\n"
        "  --m12 PATH[:OPTS]    an Oncore M12 receiver on a simulated 9600 baud line\n"
        "                       at PATH (\"m12 $instance serial PATH\"; nothing is\n"
        "                       made on disk), OPTS key=value items separated by\n"
        "                       commas (below)\n"
        "  --nmea PATH[:OPTS]   an NMEA 0183 GPS receiver on a simulated line at PATH\n"
        "                       (\"nmea $unit serial PATH\"), OPTS key=value items (below)\n"
        "  --ntp ADDR[:OPTS]    an NTP server at ADDR on the simulated network (numeric,\n"
        "                       IPv6 in brackets: 192.0.2.11, [2001:db8::11]; the\n"
        "                       daemon's host is " SIMNET_HOST4 " and " SIMNET_HOST6 "),\n"
        "                       OPTS key=value items (below); repeatable\n"
        "  --ntp-client T       a client (" NTP_CLIENT_ADDR ") that asks the daemon's NTP\n"
        "                       service every T seconds (summary keys served_*)\n"
        "  --trace FILE         CSV, one line per simulated second (\"-\": stdout)\n"
        "  --status-file PATH   status file (default: a private temporary file)\n"
        "  --drift-file PATH    the daemon's drift file (\"driftfile PATH\"): read at the\n"
        "                       start, written at the end of the run\n"
        "  --plot FILE.svg      the run as a plot: offset, frequency, state, source\n"
        "  --leap DATE:+1|-1    a leap second at the end of the UTC day DATE, the last\n"
        "                       of a month (2027-06-30:-1): +1 inserts 23:59:60, -1\n"
        "                       deletes 23:59:59 (repeatable; replaces the history of\n"
        "                       leap seconds, the last at the end of 2016, from the\n"
        "                       first on)\n"
        "  --leapfile           give the daemon a leap-second list of the run's leap\n"
        "                       seconds (\"leapfile PATH\", valid until 180 days\n"
        "                       after the run); without it the daemon reads none\n"
        "  -h, --help           this text\n"
        "\n"
        "Simulator-only command: \"ppsclock $unit pps {pps_params}\" and\n"
        "\"ppsclock $unit votes $n\", a full-UTC test clock on a pulse input.\n"
        "At the end a summary of \"key: value\" lines goes to standard output.\n"
        "\n"
        "Options of an --m12 receiver:\n",
        f);
    fputs(M12_OPTIONS_HELP, f);
    fputs("\nOptions of an --nmea receiver:\n", f);
    fputs(NMEA_OPTIONS_HELP, f);
    fputs("\nOptions of an --ntp server:\n", f);
    fputs(NTP_SERVER_OPTIONS_HELP, f);
    fputc('\n', f);
}

parse_result parse_scenario(int argc, char **argv, scenario &sc, std::string &error)
{
    // Starts from a fresh scenario, so nothing from an earlier call remains, and sets the defaults
    // before any option can override them.
    sc = scenario{};
    sc.start = {DEFAULT_START, 0};
    sc.duration = DEFAULT_DURATION;
    // Silences getopt's own messages, as errors go back to the caller in error. Setting optind to
    // 1 restarts the scan at the first argument, which matters when the function is called more
    // than once.
    opterr = 0;
    optind = 1;
    int ch;
    // The leading colon in the option string makes getopt_long return ':' for a missing value,
    // apart from '?' for an unknown option.
    while ((ch = getopt_long(argc, argv, ":dDf:h", long_options, nullptr)) != -1) {
        // Help wins at once: later arguments are not looked at and the range is not checked. A bad
        // option before it is still reported first.
        if (ch == 'h')
            return PARSE_HELP;
        if (ch == '?' || ch == ':') {
            // For a short option optopt holds its letter. For an unknown long one it is 0, and for
            // a long one lacking its value it is 256 or more, so the word just scanned is quoted
            // from argv instead.
            std::string opt = optopt && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                     : std::string(argv[optind - 1]);
            error = ch == ':' ? "option " + opt + " needs a value" : "unknown option " + opt;
            return PARSE_ERROR;
        }
        if (!apply_option(ch, optarg, sc, error))
            return PARSE_ERROR;
    }
    // Once the options are used up, optind points at the first word that is not one. The program
    // takes no such arguments, so a stray word is an error rather than being ignored.
    if (optind < argc) {
        error = std::string("unexpected argument \"") + argv[optind] + "\"";
        return PARSE_ERROR;
    }
    return check_range(sc, error) ? PARSE_RUN : PARSE_ERROR;
}
