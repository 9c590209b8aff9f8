// NMEA 0183 sentence layer: checksum, address field, fields, and the time
// and date fields that the receiver module turns into samples.
#include "sentence.h"

#include <ctype.h>

#include <array>
#include <cstdlib>

namespace nmea {

namespace {

// Talkers of satellite receivers: GPS, any GNSS, GLONASS, Galileo, BeiDou
// (both spellings), QZSS.
constexpr std::array<std::string_view, 7> TALKERS = {"GP", "GN", "GL", "GA", "GB", "BD", "GQ"};

// Returns the digit's value in either letter case, or -1, so a caller can tell a bad character
// from a zero.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// An empty string counts as not all digits, so optional parts that may be empty need their own
// length test before this call.
bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

// Does no checking: the caller must already know that positions at and at + 1 exist and hold
// digits.
int two_digits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m)
{
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

bool valid_date(const Date &d)
{
    // The month is tested before the day because days_in_month() indexes its table with it; &&
    // stops before a month of 0 or 13 could read outside.
    return d.year >= 1970 && d.year <= 9999 && d.mon >= 1 && d.mon <= 12 && d.day >= 1 &&
           d.day <= days_in_month(d.year, d.mon);
}

// Empty fields are kept so that positions stay fixed: "a,,b" gives three strings, and an empty
// body gives one empty string.
std::vector<std::string> split_fields(std::string_view body)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = body.find(',', start);
        if (comma == std::string_view::npos) {
            out.emplace_back(body.substr(start));
            return out;
        }
        out.emplace_back(body.substr(start, comma - start));
        start = comma + 1;
    }
}

} // namespace

const char *verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::OK:
        return "ok";
    case Verdict::TOO_LONG:
        return "too long";
    case Verdict::NO_CHECKSUM:
        return "no checksum";
    case Verdict::BAD_CHECKSUM:
        return "bad checksum";
    case Verdict::MALFORMED:
        return "malformed";
    case Verdict::OTHER_TALKER:
        return "other talker";
    }
    return "?";
}

Verdict parse_sentence(std::string_view line, Sentence *out)
{
    // Two characters of line end are not in `line`.
    if (line.size() + 2 > SENTENCE_MAX)
        return Verdict::TOO_LONG;
    if (line.empty() || line[0] != '$')
        return Verdict::MALFORMED;
    size_t star = line.rfind('*');
    // The star must be the third character from the end, so exactly two characters follow it.
    if (star == std::string_view::npos || star + 3 != line.size())
        return Verdict::NO_CHECKSUM;
    int hi = hex_value(line[star + 1]), lo = hex_value(line[star + 2]);
    if (hi < 0 || lo < 0)
        return Verdict::NO_CHECKSUM;
    unsigned sum = 0;
    // The XOR covers what lies between "$" and "*", both excluded. A character outside the
    // permitted set ends the parse here, so it is reported as malformed even if the checksum would
    // also fail.
    for (size_t i = 1; i < star; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c > 0x7e || c == '$' || c == '*')
            return Verdict::MALFORMED;
        sum ^= c;
    }
    if (sum != static_cast<unsigned>(hi * 16 + lo))
        return Verdict::BAD_CHECKSUM;
    std::string_view body = line.substr(1, star - 1);
    size_t comma = body.find(',');
    std::string_view address = body.substr(0, comma);
    // Two characters of talker plus three of type. Without a comma the address is the whole body,
    // which is accepted and leaves the field list empty.
    if (address.size() != 5)
        return Verdict::MALFORMED;
    for (char c : address)
        if (!isupper(static_cast<unsigned char>(c)))
            return Verdict::MALFORMED;
    std::string_view talker = address.substr(0, 2);
    bool known = false;
    for (std::string_view t : TALKERS)
        known = known || t == talker;
    if (!known)
        return Verdict::OTHER_TALKER;
    // *out is written only after every check has passed; any other verdict leaves it as it was.
    out->talker.assign(talker);
    out->type.assign(address.substr(2));
    out->fields.clear();
    if (comma != std::string_view::npos)
        out->fields = split_fields(body.substr(comma + 1));
    return Verdict::OK;
}

bool parse_time(const std::string &f, TimeOfDay *t)
{
    std::string_view s(f);
    if (s.size() < 6 || !all_digits(s.substr(0, 6)))
        return false;
    int h = two_digits(s, 0), m = two_digits(s, 2), sec = two_digits(s, 4);
    if (h > 23 || m > 59 || sec > 60)
        return false;
    long nsec = 0;
    if (s.size() > 6) {
        // Up to nine fraction digits fit, 6 + 1 + 9 = 16 characters, one per decimal place of a
        // nanosecond. A bare trailing point is accepted as a zero fraction.
        if (s[6] != '.' || s.size() > 16 || (s.size() > 7 && !all_digits(s.substr(7))))
            return false;
        // Each digit is worth a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000
        // = 250000000 ns.
        long scale = 100000000;
        for (size_t i = 7; i < s.size(); i++, scale /= 10)
            nsec += (s[i] - '0') * scale;
    }
    *t = TimeOfDay{h, m, sec, nsec};
    return true;
}

bool parse_ddmmyy(const std::string &f, int near_year, Date *d)
{
    if (f.size() != 6 || !all_digits(f))
        return false;
    int yy = two_digits(f, 4);
    // The candidate years are yy in the century of near_year and in the
    // centuries on either side; the nearest wins.
    int base = near_year - near_year % 100;
    // With near_year 2024 and yy 99 the start is 2099, 75 years off; 1999 is only 25 off and wins.
    // The comparison is strict, so on a tie the candidate found earlier stays.
    int best = base + yy;
    for (int c : {base - 100, base + 100})
        if (std::abs(c + yy - near_year) < std::abs(best - near_year))
            best = c + yy;
    Date r{best, two_digits(f, 2), two_digits(f, 0)};
    // Checked only now because 29 February depends on the century chosen above.
    if (!valid_date(r))
        return false;
    *d = r;
    return true;
}

bool parse_dmy(const std::string &day, const std::string &mon, const std::string &year, Date *d)
{
    if (day.size() != 2 || mon.size() != 2 || year.size() != 4 || !all_digits(day) ||
        !all_digits(mon) || !all_digits(year))
        return false;
    Date r{std::atoi(year.c_str()), std::atoi(mon.c_str()), std::atoi(day.c_str())};
    if (!valid_date(r))
        return false;
    *d = r;
    return true;
}

time_t utc_seconds(const Date &d, const TimeOfDay &t)
{
    // Days since 1970 by the civil-calendar formula, no time zone involved.
    int y = d.year - (d.mon <= 2 ? 1 : 0);
    // Years are counted from March, which puts the leap day last, and grouped in 400-year eras of
    // 146097 days. For 2000-03-01, era is 5 and yoe, mp, doy and doe are 0, so days is 5 * 146097
    // - 719468 = 11017.
    long era = y / 400;
    long yoe = y - era * 400;
    long mp = (d.mon + 9) % 12;
    long doy = (153 * mp + 2) / 5 + d.day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long days = era * 146097 + doe - 719468;
    // A leap second, sec 60, yields the same number as second 0 of the next minute.
    return static_cast<time_t>(days) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

int undo_week_rollover(time_t *t, time_t not_before)
{
    int eras = 0;
    // Eight eras at most are added, which bounds the loop; a time further back than that is still
    // before not_before on return. A time already late enough is left alone and gives 0.
    while (*t < not_before && eras < 8) {
        *t += GPS_ERA_SECONDS;
        eras++;
    }
    return eras;
}

} // namespace nmea
