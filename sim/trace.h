// What the simulator observes once per simulated second, the CSV trace of
// it and the summary of a whole run.
#ifndef HORLOSIM_TRACE_H
#define HORLOSIM_TRACE_H

#include <stdio.h>
#include <time.h>

#include <string>

struct trace_sample {
    long elapsed;            // whole seconds since the start
    struct timespec utc;     // true time as UTC (an inserted second reads as the one before)
    bool leap_second;        // true time is an inserted second 23:59:60
    double offset;           // true offset of the system clock: system minus UTC, s
    double freq;             // frequency last written by the daemon, s/s
    const char *state;       // clock state's display name
    const char *source;      // selected source, "" for none
    bool utc_lock;           // the clock state is UTC_LOCK
    bool coast;              // the clock state is COAST: no source, the learnt frequency held
    int pll_stage;
    int pll_locked;          // the daemon serves its time (pll_locked)
    int leap;                // +1 (-1): the simulated kernel inserted (deleted) a
                             // second since the sample before, else 0
};

class trace_file {
public:
    trace_file() = default;
    ~trace_file();
    trace_file(const trace_file &) = delete;
    trace_file &operator=(const trace_file &) = delete;

    // "-" writes to standard output.  Writes the header line.
    bool open(const std::string &path, std::string &error);
    void write(const trace_sample &s);
    // Flushes and closes; false if any write failed.
    bool close(std::string &error);

private:
    FILE *f_ = nullptr;
    bool own_ = false;
    std::string path_;
};

// Running figures of a run: when the clock first locked and the PLL first
// settled and reached its last stage, the true offset over the run's second
// half and while the clock coasted.
class run_summary {
public:
    explicit run_summary(double duration) : duration_(duration) {}
    void add(const trace_sample &s);
    void print(FILE *f, int steps) const;

private:
    double duration_;
    long first_lock_ = -1;
    long first_stage5_ = -1;
    long first_stage4_ = -1;       // the loop first settled
    long restarts_settled_ = 0;    // the loop fell back to acquisition since then
    long left_stage5_ = 0;         // times the stage fell below 5 after it first got there
    bool served_ = false;          // pll_locked has been 1
    long unlocked_after_lock_ = 0; // seconds with pll_locked 0 since then
    long left_utc_lock_ = 0;       // times the state left <utc_lock>
    bool in_utc_lock_ = false;
    double sum2_ = 0;
    double max_ = 0;
    long n_ = 0;
    long coast_ = 0;               // seconds in COAST
    double max_coast_ = 0;         // largest absolute offset in them
    bool have_last_ = false;
    trace_sample last_ = {};
    std::string last_state_, last_source_;
};

#endif
