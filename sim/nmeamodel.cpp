// The NMEA receiver model.
#include "nmeamodel.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "modeloptions.h"

namespace {

// 1024 weeks of 604800 s, 619315200 s in all; the LL factor keeps the product in 64 bits.
constexpr int64_t GPS_ERA_SECONDS = 1024LL * 7 * 86400;
constexpr long MAX_SECONDS = 366L * 86400;

// Keeps empty pieces, so "RMC+" gives "RMC" and "", and the empty one then fails known_sentence().
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        // At the last piece at is npos; the huge count is cut by substr to the end of the string.
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// Has to stay in step with sentence(), whose last branch writes a GSA for every type it does not
// test by name.
bool known_sentence(const std::string &t)
{
    return t == "RMC" || t == "GGA" || t == "ZDA" || t == "GSA";
}

} // namespace

const char *const NMEA_OPTIONS_HELP =
    "pps=DEV baud=B talker=XX sentences=RMC+GGA+ZDA+GSA order=before|after delay=S "
    "sentence-jitter=S jitter=S fixlost-at=N fixlost=N garbage=N rollover=0|1 hangup=N seed=N";

// Items are applied in order, so a later duplicate wins. Fields are written as they are read:
// after a false return o may hold part of the list, and should not be used.
bool parse_nmea_options(const std::vector<std::string> &items, nmea_options &o,
                        std::string &error)
{
    for (const auto &item : items) {
        size_t eq = item.find('=');
        // Without "=" the whole item becomes the key and the value stays empty, which is refused
        // as a bad item just like "key=".
        std::string key = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
        long n = 0;
        bool ok = !v.empty();
        if (!ok) {
        } else if (key == "pps") {
            o.pps = v;
        } else if (key == "baud") {
            // The bounds alone would let through rates such as 5000, so the value must also be one
            // of the listed line speeds.
            ok = option_whole(v, 4800, 115200, n) &&
                 (n == 4800 || n == 9600 || n == 19200 || n == 38400 || n == 57600 ||
                  n == 115200);
            o.baud = static_cast<unsigned>(n);
        } else if (key == "talker") {
            ok = v.size() == 2 && isupper(static_cast<unsigned char>(v[0])) &&
                 isupper(static_cast<unsigned char>(v[1]));
            o.talker = v;
        } else if (key == "sentences") {
            o.sentences = split(v, '+');
            for (const auto &t : o.sentences)
                ok = ok && known_sentence(t);
        } else if (key == "order") {
            ok = v == "before" || v == "after";
            o.pps_after = v == "after";
        } else if (key == "delay") {
            ok = option_number(v, 0.0, 0.9, o.delay);
        } else if (key == "sentence-jitter") {
            ok = option_number(v, 0.0, 0.1, o.sentence_jitter);
        } else if (key == "jitter") {
            ok = option_number(v, 0.0, 0.05, o.jitter);
        } else if (key == "fixlost-at") {
            ok = option_whole(v, 1, MAX_SECONDS, o.fixlost_at);
        } else if (key == "fixlost") {
            ok = option_whole(v, 1, MAX_SECONDS, o.fixlost);
        } else if (key == "garbage") {
            ok = option_whole(v, 1, MAX_SECONDS, o.garbage);
        } else if (key == "rollover") {
            ok = option_whole(v, 0, 1, n);
            o.rollover = n == 1;
        } else if (key == "hangup") {
            ok = option_whole(v, 1, MAX_SECONDS, o.hangup);
        } else if (key == "seed") {
            ok = option_whole(v, 0, 4294967295.0, n);
            o.seed = static_cast<unsigned long>(n);
        } else if (key == "duration") {
            ok = option_number(v, 0, 1e9, o.duration);
        } else {
            error = "unknown item \"" + item + "\" (items: " + NMEA_OPTIONS_HELP + ")";
            return false;
        }
        if (!ok) {
            error = "bad item \"" + item + "\" (items: " + NMEA_OPTIONS_HELP + ")";
            return false;
        }
    }
    return true;
}

// XORs the bytes of the body, without the "$" and "*": "AB" gives 0x41 ^ 0x42 = 0x03, so the line
// is "$AB*03" and CR LF. The XOR of bytes stays below 256, so two hex digits are enough.
std::string nmea_checksummed(const std::string &body)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Offsets, pulse errors and garbage all draw from this one generator, so adding, dropping or
// reordering calls changes the later values of a run with the same seed.
NmeaReceiver::NmeaReceiver(const nmea_options &o) : opt_(o), rng_(o.seed, 0x4E4D4541ULL) {}

bool NmeaReceiver::has_fix(long n) const
{
    // A half-open range: fixlost-at=10 and fixlost=5 take the fix away for n = 10 to 14, and it is
    // back at 15.
    return !(opt_.fixlost > 0 && n >= opt_.fixlost_at && n < opt_.fixlost_at + opt_.fixlost);
}

// Folds the jittered delay to a positive size of at least 1 ms and only then applies the sign, so
// jitter cannot move the sentences across the nominal second. With delay 0.002, sentence-jitter
// 0.005 and a draw of -1, the sum -0.003 becomes 0.003, or -0.003 in "after" order.
double NmeaReceiver::sentence_offset()
{
    double d = opt_.delay + opt_.sentence_jitter * rng_.gauss();
    d = std::fabs(d) < 0.001 ? 0.001 : std::fabs(d);
    return opt_.pps_after ? -d : d;
}

// Each call draws a new value, so a caller that needs the error of one second twice has to keep
// it.
double NmeaReceiver::pulse_error() { return opt_.jitter * rng_.gauss(); }

std::string NmeaReceiver::sentence(const std::string &type, int64_t sec, bool fix)
{
    // The shift is a whole number of days, so only the date goes wrong; the time of day stays
    // right.
    time_t t = static_cast<time_t>(opt_.rollover ? sec - GPS_ERA_SECONDS : sec);
    struct tm tm;
    gmtime_r(&t, &tm);
    char hms[16], body[96];
    snprintf(hms, sizeof hms, "%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const char *tk = opt_.talker.c_str();
    // Without a fix the position is still sent, and only the status and mode letters change.
    // tm_year counts from 1900, so 2024 is 124 and prints as 24.
    if (type == "RMC")
        snprintf(body, sizeof body, "%sRMC,%s,%c,5222.2690,N,00454.4340,E,0.0,0.0,%02d%02d%02d,,,%c",
                 tk, hms, fix ? 'A' : 'V', tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100,
                 fix ? 'A' : 'N');
    else if (type == "GGA")
        snprintf(body, sizeof body, "%sGGA,%s,5222.2690,N,00454.4340,E,%d,%02d,0.9,2.0,M,46.0,M,,",
                 tk, hms, fix ? 1 : 0, fix ? 9 : 0);
    else if (type == "ZDA")
        snprintf(body, sizeof body, "%sZDA,%s,%02d,%02d,%04d,00,00", tk, hms, tm.tm_mday,
                 tm.tm_mon + 1, tm.tm_year + 1900);
    else
        snprintf(body, sizeof body, "%sGSA,A,%d,01,03,06,09,12,17,19,22,28,,,,1.6,0.9,1.3", tk,
                 fix ? 3 : 1);
    return nmea_checksummed(body);
}

std::string NmeaReceiver::second(int64_t sec, long n)
{
    bool fix = has_fix(n);
    std::string out;
    // The n > 0 test spares the first second, as 0 is a multiple of everything; garbage=60 strikes
    // at n = 60, 120 and so on.
    if (opt_.garbage > 0 && n > 0 && n % opt_.garbage == 0) {
        // A burst as a line with a bad contact sends it: random bytes,
        // a "$" among them, and a sentence cut short.
        for (int i = 0; i < 40; i++)
            out.push_back(static_cast<char>(rng_.uniform() * 256));
        // No line end follows, so the next real sentence begins on the same line as this fragment.
        out += "$GPRMC,1234";
    }
    for (const auto &type : opt_.sentences)
        out += sentence(type, sec, fix);
    return out;
}
