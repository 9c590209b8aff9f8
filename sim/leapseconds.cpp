// The table of leap seconds, all of them positive so far, from the start
// of leap seconds in 1972 to the one at the end of 2016.
#include "leapseconds.h"

const time_t LEAP_SECONDS[] = {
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
const int LEAP_SECOND_COUNT = sizeof LEAP_SECONDS / sizeof LEAP_SECONDS[0];

time_t leap_next(time_t t)
{
    for (int i = 0; i < LEAP_SECOND_COUNT; i++)
        if (LEAP_SECONDS[i] > t)
            return LEAP_SECONDS[i];
    return -1;
}

leap_utc leap_utc_of(time_t start, time_t true_second)
{
    // Each leap after the start holds UTC back by one more second; the
    // inserted second itself lies where UTC, so held back, reaches it.
    time_t behind = 0;
    for (int i = 0; i < LEAP_SECOND_COUNT; i++) {
        time_t leap = LEAP_SECONDS[i];
        if (leap <= start)
            continue;
        time_t inserted = leap + behind;  // true second of 23:59:60
        if (true_second < inserted)
            break;
        if (true_second == inserted)
            return {leap - 1, true};
        behind++;
    }
    return {true_second - behind, false};
}
