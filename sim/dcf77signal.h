// A simulated DCF77 transmitter and receiver: the pulse edges a receiver's
// output gives on a PPS input, for any true UTC time.  German civil time
// (CET, CEST from the last Sunday of March to the last Sunday of October,
// changing at 01:00 UTC) with the zone bits, the announcement bits in the
// hour before a change or a leap second, leap seconds, and the three
// parities.
#ifndef HORLOSIM_DCF77SIGNAL_H
#define HORLOSIM_DCF77SIGNAL_H

#include <time.h>

#include <array>

struct dcf77_signal {
    double ber = 0;        // probability that a pulse has the other bit's width
    double drop = 0;       // probability that a pulse is missing
    double extra = 0;      // probability of a short spike later in a second
    double jitter = 0;     // Gaussian jitter of each edge, s (1 sigma)
    double delay = 0.048;  // leading edge after the true second, s
};

// The timegram sent during the minute that contains UTC second `t`: -1 a
// zero bit (100 ms), +1 a one bit (200 ms), 0 no pulse (second 59).  Before
// a leap second bit 19 announces it for an hour, and second 59 of the
// minute it ends is a zero bit; the leap second, a 61st second, carries no
// pulse.  A deleted second leaves a minute of 59 seconds: its second 58 is
// the minute mark, without a pulse.
std::array<int, 60> dcf77_timegram(time_t t);

// Whether German civil time is summer time (CEST) at UTC second `t`.
bool dcf77_summer_time(time_t t);

// Registers a simulated PPS device at `path` with this signal from the
// first true second after it is first consulted.  0, or -1 with errno.
int simpps_add_dcf77(const char *path, const dcf77_signal &sig, unsigned long seed);

#endif
