// The table of leap seconds: the history, all of them inserted, from the
// start of leap seconds in 1972 to the one at the end of 2016, or a run's
// own table after the history's leaps before it.
#include "leapseconds.h"

#include <stdio.h>

#include <vector>

namespace {

const time_t HISTORY[] = {
    78796800,   // 1972-07-01
    94694400,   // 1973-01-01
    126230400,  // 1974-01-01
    157766400,  // 1975-01-01
    189302400,  // 1976-01-01
    220924800,  // 1977-01-01
    252460800,  // 1978-01-01
    283996800,  // 1979-01-01
    315532800,  // 1980-01-01
    362793600,  // 1981-07-01
    394329600,  // 1982-07-01
    425865600,  // 1983-07-01
    489024000,  // 1985-07-01
    567993600,  // 1988-01-01
    631152000,  // 1990-01-01
    662688000,  // 1991-01-01
    709948800,  // 1992-07-01
    741484800,  // 1993-07-01
    773020800,  // 1994-07-01
    820454400,  // 1996-01-01
    867715200,  // 1997-07-01
    915148800,  // 1999-01-01
    1136073600, // 2006-01-01
    1230768000, // 2009-01-01
    1341100800, // 2012-07-01
    1435708800, // 2015-07-01
    1483228800, // 2017-01-01
};
constexpr int TAI_MINUS_UTC_1972 = 10;

// The leaps in force, ascending.
std::vector<sim_leap> table;

void use_history(time_t before)
{
    table.clear();
    for (time_t at : HISTORY)
        if (at < before)
            table.push_back({at, +1});
}

struct history_default {
    history_default() { use_history(HISTORY[sizeof HISTORY / sizeof HISTORY[0] - 1] + 1); }
} history_default_;

} // namespace

void leap_table_use(const sim_leap *leaps, int n)
{
    if (n <= 0 || !leaps) {
        use_history(HISTORY[sizeof HISTORY / sizeof HISTORY[0] - 1] + 1);
        return;
    }
    use_history(leaps[0].at);
    for (int i = 0; i < n; i++)
        table.push_back(leaps[i]);
}

time_t leap_next(time_t t)
{
    for (const sim_leap &l : table)
        if (l.at > t)
            return l.at;
    return -1;
}

int leap_sign(time_t at)
{
    for (const sim_leap &l : table)
        if (l.at == at)
            return l.sign;
    return 0;
}

int leap_tai_minus_utc(time_t t)
{
    int d = TAI_MINUS_UTC_1972;
    for (const sim_leap &l : table)
        if (l.at <= t)
            d += l.sign;
    return d;
}

leap_utc leap_utc_of(time_t start, time_t true_second)
{
    // Each leap after the start moves UTC against true time by one second:
    // an inserted second lies where UTC, held back so far, reaches the
    // second before the leap instant; a deleted one where it would read it.
    time_t behind = 0;
    for (const sim_leap &l : table) {
        if (l.at <= start)
            continue;
        time_t last = l.at - 1 + behind;  // true second of 23:59:59 (or 23:59:60)
        if (l.sign > 0) {
            if (true_second <= last)
                break;
            if (true_second == last + 1)
                return {l.at - 1, true};
        } else if (true_second < last) {
            break;
        }
        behind += l.sign;
    }
    return {true_second - behind, false};
}

int leap_utc_behind(time_t start, time_t true_second)
{
    return static_cast<int>(true_second - leap_utc_of(start, true_second).utc);
}

std::string leap_list_text(time_t expires)
{
    constexpr long long NTP_UNIX = 2208988800LL;  // 1900 to 1970
    constexpr time_t START_1972 = 63072000;       // TAI - UTC became 10 s
    char line[96];
    snprintf(line, sizeof line, "# The leap seconds of a simulated run\n#@\t%lld\n",
             static_cast<long long>(expires) + NTP_UNIX);
    std::string text = line;
    int offset = TAI_MINUS_UTC_1972;
    auto add = [&](time_t at) {
        struct tm tm;
        gmtime_r(&at, &tm);
        char day[32];
        strftime(day, sizeof day, "%d %b %Y", &tm);
        snprintf(line, sizeof line, "%lld\t%d\t# %s\n", static_cast<long long>(at) + NTP_UNIX, offset, day);
        text += line;
    };
    add(START_1972);
    for (const sim_leap &l : table) {
        offset += l.sign;
        add(l.at);
    }
    return text;
}

bool leap_parse(const std::string &text, sim_leap &leap, std::string &error)
{
    int y = 0, mon = 0, d = 0, n = 0;
    char sign = 0, one = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2d:%c%c%n", &y, &mon, &d, &sign, &one, &n) != 5 ||
        n != static_cast<int>(text.size()) || (sign != '+' && sign != '-') || one != '1' || mon < 1 ||
        mon > 12 || d < 1) {
        error = "--leap: want DATE:+1 or DATE:-1, the UTC day the leap second ends, like "
                "2027-06-30:-1: \"" + text + "\"";
        return false;
    }
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d + 1;
    time_t next_day = timegm(&tm);
    struct tm check;
    gmtime_r(&next_day, &check);
    if (check.tm_mday != 1 || next_day < HISTORY[0]) {
        error = "--leap: a leap second ends the last day of a month after 1972-06-30: \"" + text + "\"";
        return false;
    }
    leap = {next_day, sign == '+' ? +1 : -1};
    return true;
}
