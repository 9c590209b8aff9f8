// The nmea module: GPS receivers that speak NMEA 0183 on a serial line,
// with or without a 1 PPS output.  The instance record, the instance list,
// the log handles and the module's functions, grouped by the file that
// defines them.
#ifndef HORLO_NMEA_H
#define HORLO_NMEA_H

#include <time.h>

#include <string>

#include "horlo.h"
#include "sentence.h"
#include "serialport.h"

namespace nmea {

constexpr double UPDATE_RATE = 1.0;
constexpr double LOS_TIMEOUT = 10.0;
constexpr unsigned DEFAULT_BAUD = 9600;
constexpr unsigned MIN_BAUD = 4800;
constexpr unsigned MAX_BAUD = 115200;
// A sentence and its pulse belong together when the one follows the other
// within this many seconds.
constexpr double PULSE_WINDOW = 0.9;
// The dispersion of a sample from a sentence's arrival alone (no pulse):
// serial timing is good to tens of milliseconds, so any better source wins.
constexpr double SENTENCE_DISPERSION = 0.1;
// The dispersion of a sample at a pulse.
constexpr double PULSE_DISPERSION = 1e-6;
// A port that is gone (a USB receiver unplugged) is tried this often.
constexpr long REOPEN_SECONDS = 10;
// Bytes read from the port per read event.
constexpr size_t READ_CHUNK = 512;

enum class PulseOrder { BEFORE, AFTER }; // the pulse comes before/after its sentence

// What the receiver said of the current second.
struct Labelled {
    time_t second = 0;             // UTC second the sentences name; 0: none
    struct timespec arrival = {};  // system clock when its first sentence came
};

struct instance {
    instance *next;
    unsigned long unit;
    struct source *sid;
    struct ppsdev *pps;
    bool pps_configured;
    PulseOrder order = PulseOrder::BEFORE;
    double offset = 0;            // sentence lateness, used without a pulse
    double votes = -1;            // set by the operator; -1: the satellites in use
    time_t not_before;            // the earliest date the receiver may report

    std::string serial;           // path of the port, empty: none
    unsigned baud = DEFAULT_BAUD;
    int fd = -1;
    evFileID fid;
    Framer framer;

    Date date;                    // the last date a sentence gave
    bool fix = false;             // the receiver's last word on its fix
    int satellites = -1;
    Labelled pending;             // a labelled second waiting for its pulse
    Labelled last;                // the last second a sample was made of
    evTimerID after_tid;          // pulse wait in "after" order
    bool after_armed = false;
    evTimerID reopen_tid;         // a port that was lost is tried again
    bool reopen_armed = false;

    bool nofix_said = false;      // one warning an episode
    bool rollover_said = false;
    unsigned long sentences = 0, samples = 0, unmatched = 0;
    unsigned long rejected[6] = {}; // by Verdict
};

// ---- nmea.cpp: initialisation, commands, instances ----
extern struct logh *lnmea;
extern struct logh *lnmea_serial;
extern "C" const char *nmea_init(evContext ctx);
extern "C" void nmea_fini(evContext ctx);

// ---- serial.cpp: the port, its bytes and sentences ----
int nmea_serial(evContext ctx, FILE *f, void *priv, char **tok, int flag);
// Closes the port and stops trying to reopen it.
void nmea_serial_close(evContext ctx, instance *ip);

// ---- fix.cpp: what RMC, ZDA and GGA say ----
// Takes one checked sentence, received at `arrival`.
void take_sentence(evContext ctx, instance *ip, const Sentence &s, struct timespec arrival);

// ---- pulse.cpp: samples at the pulse or at the sentence ----
// A second the receiver has named: makes its sample, now or once the pulse
// that follows it is in.
void second_labelled(evContext ctx, instance *ip, time_t second, struct timespec arrival);
// Whether a pulse at `pulse` and a sentence arriving at `arrival` belong
// together in this order.
bool pulse_matches(PulseOrder order, struct timespec pulse, struct timespec arrival);
void nmea_pulse_stop(evContext ctx, instance *ip);

} // namespace nmea

#endif
