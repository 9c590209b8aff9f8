// An NMEA 0183 GPS receiver with a 1 PPS output, as horlosim and nmeasim
// play it: each true second a pulse and, before or after it, the
// second's sentences (RMC, GGA, ZDA, GSA), with the faults a scenario asks
// for: no fix for a while, garbage on the line, dates of an earlier GPS
// week era, a late and jittery sentence, a hang-up.
#ifndef HORLOSIM_NMEAMODEL_H
#define HORLOSIM_NMEAMODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "simrng.h"

struct nmea_options {
    std::string pps;                 // horlosim: pulse input device; nmeasim: simulation file
    unsigned baud = 9600;
    std::string talker = "GP";
    std::vector<std::string> sentences = {"RMC", "GGA"};
    bool pps_after = false;          // the sentences come before the pulse
    double delay = 0.1;              // sentence start after (before) the pulse, s
    double sentence_jitter = 0.005;  // Gaussian, s
    double jitter = 20e-9;           // of the pulse, Gaussian, s
    long fixlost_at = 0;             // streamed second at which the fix is lost ...
    long fixlost = 0;                // ... for so many seconds (0: never)
    long garbage = 0;                // every so many seconds a burst of garbage (0: never)
    bool rollover = false;           // dates 1024 weeks back
    long hangup = 0;                 // streamed second at which the line is hung up
    unsigned long seed = 1;
    double duration = 0;             // nmeasim: seconds to run, 0 for ever
};

// Parses "key=value" items into o; false with error set on a bad item.
bool parse_nmea_options(const std::vector<std::string> &items, nmea_options &o,
                        std::string &error);
// The items and what they mean, for usage texts.
extern const char *const NMEA_OPTIONS_HELP;

// Adds "*hh" of the characters after "$".
std::string nmea_checksummed(const std::string &body);

class NmeaReceiver {
public:
    explicit NmeaReceiver(const nmea_options &o);
    // The bytes the receiver sends for true UTC second `sec` (the second
    // its pulse starts), the `n`-th second since it started streaming.
    std::string second(int64_t sec, long n);
    // When, relative to the pulse of its second, the sentences begin (s;
    // negative in "after" order).
    double sentence_offset();
    // Error of the pulse that marks second `sec`, s; once a second.
    double pulse_error();
    bool hung_up(long n) const { return opt_.hangup > 0 && n >= opt_.hangup; }
    bool has_fix(long n) const;

private:
    std::string sentence(const std::string &type, int64_t sec, bool fix);
    nmea_options opt_;
    SimRng rng_;
};

#endif
