// Plots of a run: offset, frequency, clock state and source over time, as
// one self-contained SVG (no script, no external reference), from a
// simulator trace, a file of data records, or a simulation in progress.
#ifndef HORLO_PLOT_H
#define HORLO_PLOT_H

#include <stdio.h>

#include <string>
#include <vector>

// One run, sample by sample.  `state` and `source` index into the name
// lists; -1 means none.
struct plot_run {
    std::string title;
    std::string subtitle;
    std::string offset_label = "offset";      // what the offset panel shows
    std::string state_label = "clock state";
    std::string source_label = "selected source";
    double start_utc = -1;                    // seconds since 1970, -1 unknown
    std::vector<double> t;                    // seconds since the start
    std::vector<double> offset;               // seconds; NaN where unknown
    std::vector<double> freq;                 // ppm; NaN where unknown
    std::vector<int> state;
    std::vector<int> source;
    std::vector<std::string> states;
    std::vector<std::string> sources;
    // The leap seconds the clock's kernel applied: when, +1 inserted or -1
    // deleted.
    struct leap_mark {
        double t;
        int sign;
    };
    std::vector<leap_mark> leaps;

    // Index of a name in a list, appended if new; -1 for "".
    static int intern(std::vector<std::string> &names, const std::string &name);
    void add(double when, double off, double ppm, const std::string &st, const std::string &src)
    {
        t.push_back(when);
        offset.push_back(off);
        freq.push_back(ppm);
        state.push_back(intern(states, st));
        source.push_back(intern(sources, src));
    }
};

// Most samples a plot takes in: eight weeks of one a second.
constexpr size_t PLOT_MAX_SAMPLES = 8 * 7 * 86400;

// The SVG of a run.
std::string plot_svg(const plot_run &run);

// Reads a simulator trace (CSV with a header line) or a file of data
// records (datagrams back to back, as received).  False with `error` set
// when it is neither or cannot be read; `warning` says what was skipped.
bool plot_read(const std::string &path, plot_run &run, std::string &error, std::string &warning);
bool plot_read_trace(FILE *f, plot_run &run, std::string &error, std::string &warning);
bool plot_read_records(FILE *f, plot_run &run, std::string &error, std::string &warning);

#endif
