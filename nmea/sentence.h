// NMEA 0183 sentences as GPS receivers send them: "$" talker and type,
// comma-separated fields, "*" and two hex digits of checksum, CR LF.
#ifndef HORLO_NMEA_SENTENCE_H
#define HORLO_NMEA_SENTENCE_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace nmea {

// The longest sentence, "$" to the line feed inclusive.
constexpr size_t SENTENCE_MAX = 82;

enum class Verdict {
    OK,
    TOO_LONG,      // more than SENTENCE_MAX characters
    NO_CHECKSUM,   // no "*hh" at the end
    BAD_CHECKSUM,  // the XOR does not match
    MALFORMED,     // not "$" + talker + type, or a character outside printable ASCII
    OTHER_TALKER,  // a talker that is not a satellite receiver's
};

// Text for counters and logs: "ok", "too long", ...
const char *verdict_name(Verdict v);

struct Sentence {
    std::string talker;              // "GP", "GN", "GL", "GA", "GB", "BD", "GQ"
    std::string type;                // "RMC", "ZDA", "GGA", ...
    std::vector<std::string> fields; // after the address field, checksum excluded
};

// Parses one sentence, `line` from "$" up to but excluding CR LF.
Verdict parse_sentence(std::string_view line, Sentence *out);

// Cuts a byte stream into sentence lines.  Bytes before a "$" are dropped;
// a line longer than SENTENCE_MAX is dropped up to the next "$" or line
// feed and reported once as too long.  The buffer never grows beyond that.
class Framer {
public:
    // Called with each complete line (from "$", without CR LF) and with
    // the lines cut as too long (then `too_long` is set, `line` empty).
    template <class F> void feed(const char *p, size_t n, F &&on_line)
    {
        for (size_t i = 0; i < n; i++) {
            char c = p[i];
            if (c == '$') {
                if (overflow_)
                    overflow_ = false;
                buf_.assign(1, c);
                in_ = true;
                continue;
            }
            if (!in_)
                continue;
            if (c == '\n') {
                if (!overflow_) {
                    if (!buf_.empty() && buf_.back() == '\r')
                        buf_.pop_back();
                    on_line(std::string_view(buf_), false);
                }
                in_ = overflow_ = false;
                buf_.clear();
                continue;
            }
            if (overflow_)
                continue;
            // "$" ... CR LF: the line feed is the SENTENCE_MAX-th character.
            if (buf_.size() + 1 >= SENTENCE_MAX) {
                overflow_ = true;
                buf_.clear();
                on_line(std::string_view(), true);
                continue;
            }
            buf_.push_back(c);
        }
    }
    void reset()
    {
        buf_.clear();
        in_ = overflow_ = false;
    }

private:
    std::string buf_;
    bool in_ = false;       // inside a line that began with "$"
    bool overflow_ = false; // the current line was cut as too long
};

// Time of day and date as a sentence carries them.
struct TimeOfDay {
    int hour = -1, min = -1, sec = -1; // -1: absent
    long nsec = 0;                     // fraction of the second in the field
};
struct Date {
    int year = -1, mon = -1, day = -1; // four-digit year; -1: absent
};

// "hhmmss[.s...]"; false when malformed or out of range (a second of 60
// is a leap second and allowed).
bool parse_time(const std::string &f, TimeOfDay *t);
// RMC's "ddmmyy", the year taken in the century closest to `near_year`.
bool parse_ddmmyy(const std::string &f, int near_year, Date *d);
// ZDA's day, month, four-digit year fields.
bool parse_dmy(const std::string &day, const std::string &mon, const std::string &year, Date *d);

// Seconds since 1970 of a UTC date and time of day (fraction not included).
time_t utc_seconds(const Date &d, const TimeOfDay &t);

// GPS week-number rollover: a receiver whose 10-bit week counter wrapped
// reports dates 1024 weeks back.  A time before `not_before` is moved
// forward by whole 1024-week eras until it is not; returns the eras added.
int undo_week_rollover(time_t *t, time_t not_before);

constexpr time_t GPS_ERA_SECONDS = 1024LL * 7 * 86400;

} // namespace nmea

#endif
