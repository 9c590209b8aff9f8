// horlosim --plot: the observed run as one SVG, written at its end.
#ifndef HORLOSIM_PLOT_OUTPUT_H
#define HORLOSIM_PLOT_OUTPUT_H

#include <string>

#include "plot.h"
#include "scenario.h"
#include "trace.h"

class plot_output {
public:
    // Claims the path (only a new file or an earlier plot is replaced) and
    // sets the plot's title from the scenario.  False with `error` set.
    bool open(const std::string &path, const scenario &sc, std::string &error);
    void add(const trace_sample &s);
    // Writes the SVG; true when there is nothing to write.
    bool close(std::string &error);

private:
    void flush_bucket();
    std::string path_;
    plot_run run_;
    // Runs longer than the plot takes sample by sample are reduced to the
    // extremes and the last sample of each bucket of `bucket_` seconds.
    long bucket_ = 1;
    long bucket_start_ = 0;
    struct sample {
        long elapsed;
        double offset, ppm;
        std::string state, source;
    };
    std::vector<sample> pending_;
};

#endif
