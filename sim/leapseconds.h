// The leap seconds of UTC so far, for the simulated signals that carry
// them (the DCF77 transmitter; the M12 and NTP models may follow).
//
// The simulated true time counts SI seconds on, as a clock that never
// applies a leap second would: before the first leap after the start of a
// run it reads UTC, and every leap second inserted since puts UTC one more
// second behind it.
#ifndef HORLOSIM_LEAPSECONDS_H
#define HORLOSIM_LEAPSECONDS_H

#include <time.h>

// The UTC instants (POSIX seconds) right after an inserted second 23:59:60,
// ascending.
extern const time_t LEAP_SECONDS[];
extern const int LEAP_SECOND_COUNT;

// The first leap instant after `t`, or -1 if none is known.
time_t leap_next(time_t t);

// A true second of a run that started at UTC `start`, as UTC: the POSIX
// second it reads (the leap second itself reads as the second before the
// leap instant) and whether it is an inserted second 23:59:60.
struct leap_utc {
    time_t utc;
    bool inserted;
};
leap_utc leap_utc_of(time_t start, time_t true_second);

#endif
