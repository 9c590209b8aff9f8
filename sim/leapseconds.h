// The leap seconds of UTC, for the simulated kernel and the simulated
// signals that carry them (the DCF77 transmitter, the M12 and NTP models).
//
// The simulated true time counts SI seconds on, as a clock that never
// applies a leap second would: before the first leap after the start of a
// run it reads UTC; every inserted second since puts UTC one more second
// behind it, every deleted second one more second ahead of it.
//
// The table is the history (all inserted seconds, the last at the end of
// 2016) unless a run gives its own leaps (horlosim --leap DATE:+1|-1): those
// take the place of the history from the first of them on, and the
// history's leaps before that still count for TAI - UTC.
#ifndef HORLOSIM_LEAPSECONDS_H
#define HORLOSIM_LEAPSECONDS_H

#include <time.h>

#include <string>

// One leap second: the UTC instant (POSIX seconds) right after it, and +1
// for an inserted second 23:59:60, -1 for a deleted 23:59:59.
struct sim_leap {
    time_t at;
    int sign;
};

// A run's own leaps, ascending, instead of the history from the first of
// them on; n == 0: the history again.  The leaps are copied.
void leap_table_use(const sim_leap *leaps, int n);

// The first leap instant after `t`, or -1 if none is known.
time_t leap_next(time_t t);

// The sign of the leap at instant `at`: +1, -1, or 0 when there is none.
int leap_sign(time_t at);

// TAI - UTC at UTC second t: 10 s before 1972-07-01, one more (or one less)
// from each leap instant on.  The M12 reports GPS - UTC = TAI - UTC - 19.
int leap_tai_minus_utc(time_t t);

// A true second of a run that started at UTC `start`, as UTC: the POSIX
// second it reads (an inserted second reads as the second before the leap
// instant) and whether it is an inserted second 23:59:60.  A deleted second
// is never read: the true second that would have been 23:59:59 reads
// 00:00:00.
struct leap_utc {
    time_t utc;
    bool inserted;
};
leap_utc leap_utc_of(time_t start, time_t true_second);

// The seconds UTC lies behind true time at `true_second` of a run that
// started at UTC `start` (inserted minus deleted leaps since the start; an
// inserted second itself counts as passed).
int leap_utc_behind(time_t start, time_t true_second);

// The table as a leap-second list of the time zone data's format, expiring
// at UTC `expires`: what a daemon's "leapfile" reads.
std::string leap_list_text(time_t expires);

// "2027-06-30:-1": a leap at the end of the last day of a month, +1 or -1,
// after 1972-06-30.  False with error set when it is not one.
bool leap_parse(const std::string &text, sim_leap &leap, std::string &error);

#endif
