// DCF77 timegrams for the module's unit tests, written out bit by bit from
// the published allocation: what a transmitter sends during one minute.
#ifndef HORLO_TEST_DCF77_MINUTES_H
#define HORLO_TEST_DCF77_MINUTES_H

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <array>
#include <cctype>
#include <string>

#include "../../dcf77/dcf77.h"

namespace dcf77test {

using dcf77mod::DCF77_SLOTS;

// The time a timegram announces, in German civil time.
struct civil {
    int min, hour, mday, wday, mon, year;  // wday 1 Monday .. 7 Sunday; year 0-99
    bool summer = false;
};

using minute_bits = std::array<int, DCF77_SLOTS>;

inline void put_bcd(minute_bits &b, int pos, int n, int v, int &ones)
{
    for (int i = 0; i < n; i++) {
        bool one = (v >> i) & 1;
        b[pos + i] = one ? 1 : -1;
        ones += one;
    }
}

// The bits sent during the minute before `c`: -1 zero, +1 one, 0 for the
// minute mark.
inline minute_bits encode(const civil &c)
{
    minute_bits b{};
    for (int i = 0; i < 20; i++)
        b[i] = -1;
    b[17] = c.summer ? 1 : -1;
    b[18] = c.summer ? -1 : 1;
    b[20] = 1;
    int ones = 0;
    put_bcd(b, 21, 4, c.min % 10, ones);
    put_bcd(b, 25, 3, c.min / 10, ones);
    b[28] = (ones & 1) ? 1 : -1;
    ones = 0;
    put_bcd(b, 29, 4, c.hour % 10, ones);
    put_bcd(b, 33, 2, c.hour / 10, ones);
    b[35] = (ones & 1) ? 1 : -1;
    ones = 0;
    put_bcd(b, 36, 4, c.mday % 10, ones);
    put_bcd(b, 40, 2, c.mday / 10, ones);
    put_bcd(b, 42, 3, c.wday, ones);
    put_bcd(b, 45, 4, c.mon % 10, ones);
    put_bcd(b, 49, 1, c.mon / 10, ones);
    put_bcd(b, 50, 4, c.year % 10, ones);
    put_bcd(b, 54, 4, c.year / 10, ones);
    b[58] = (ones & 1) ? 1 : -1;
    b[59] = 0;
    return b;
}

// The process runs in the zone the module sets.
inline void berlin()
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

// What the minute containing UTC second `t` announces.
inline civil announced(time_t t)
{
    time_t next = t - t % 60 + 60;
    struct tm tm;
    localtime_r(&next, &tm);
    return {tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_mon + 1,
            tm.tm_year % 100, tm.tm_isdst > 0};
}

// The bit sent in UTC second `t`.
inline int sent_bit(time_t t) { return encode(announced(t))[t % 60]; }

// UTC seconds of a time given in UTC.
inline time_t utc(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

// A table row's name as the name of its test case.
inline std::string case_name(const char *name)
{
    std::string n;
    for (const char *p = name; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

} // namespace dcf77test

#endif
