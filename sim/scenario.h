// A simulation scenario as given on horlosim's command line: when and how
// long to run, the model of the system clock, the pulse inputs and where the
// results go.
#ifndef HORLOSIM_SCENARIO_H
#define HORLOSIM_SCENARIO_H

#include <stdio.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "leapseconds.h"

// One pulse input: the device path the configuration names, the kind of
// signal fed into it and that kind's key=value parameters.  "file=edges.txt"
// gives kind "file" with the main argument in args["file"].
struct pulse_input {
    std::string path;
    std::string kind;
    std::map<std::string, std::string> args;
};

struct scenario {
    std::string config;              // -f: configuration file, "" for none
    int dopt = 0;                    // -d count
    int Dopt = 0;                    // -D count: the daemon leaves the clock alone
    bool read_stdin = false;         // attach standard input as a command source
    struct timespec start = {};      // true UTC at the start
    double duration = 0;             // seconds of simulated time
    unsigned long seed = 1;
    double offset = 0;               // initial offset, system minus true, s
    double freq = 0;                 // oscillator frequency error, s/s
    double wander = 0;               // random walk of the frequency, (s/s)/sqrt(s)
    std::vector<pulse_input> inputs;
    std::vector<std::string> m12;    // --m12 PATH[:key=value,...], one per receiver
    std::vector<std::string> nmea;   // --nmea PATH[:key=value,...], one per receiver
    std::vector<std::string> ntp;    // --ntp ADDR[:key=value,...], one per server
    std::string ntp_client;          // --ntp-client INTERVAL, "" for none
    // Steps of the system clock by someone else: at `at` s after the start
    // the clock moves by `by` s.
    struct clock_jump {
        double at, by;
    };
    std::vector<clock_jump> jumps;
    std::string trace;               // CSV trace file, "-" for stdout, "" for none
    std::string status_file;         // "" for a private temporary file
    std::string drift_file;          // "driftfile PATH" before the configuration, "" for none
    std::string plot;                // SVG of the run, "" for none
    std::vector<sim_leap> leaps;     // --leap, ascending; none: the history's
    bool leap_list = false;          // --leapfile: the daemon reads a list of them
};

enum parse_result { PARSE_RUN, PARSE_HELP, PARSE_ERROR };

// Parses argv into sc.  On PARSE_ERROR, error says what is wrong.
parse_result parse_scenario(int argc, char **argv, scenario &sc, std::string &error);
void print_usage(FILE *f, const char *prog);
void print_usage_line(FILE *f, const char *prog);

// Pieces of the parser, shared with the signal kinds.
bool parse_number(const std::string &text, double &v);
// "30e-6", "30ppm", "30000ppb" -> 3e-05
bool parse_scaled(const std::string &text, double &v);
// "86400", "1440m", "24h", "1d"
bool parse_duration(const std::string &text, double &v);
// "2026-12-18T00:00:00Z", optional fraction, or "@1797465600"
bool parse_utc(const std::string &text, struct timespec &ts);
// "1800:-0.5": at 1800 s (or 30m) after the start, the clock moves by -0.5 s
bool parse_jump(const std::string &text, scenario::clock_jump &j);
// "/dev/pps0:pulse,width=0.1"
bool parse_pulse_input(const std::string &text, pulse_input &in, std::string &error);

#endif
