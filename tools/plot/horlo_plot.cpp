// horlo-plot: a simulator trace or a file of data records as one SVG.
//
//   horlo-plot [-o OUT.svg] [--title TEXT] INPUT
#include <err.h>
#include <getopt.h>
#include <stdio.h>

#include <string>

#include "plot.h"
#include "replace_file.h"

namespace {

// Takes options and one input path, has the input read into a plot_run, renders that run to a
// string and writes it to stdout or to the file named with -o. Usage errors exit with 2, read and
// write failures with 1. A warning about skipped input goes to stderr and leaves the exit status
// at 0.
void usage(FILE *f) { fprintf(f, "usage: horlo-plot [-o OUT.svg] [--title TEXT] INPUT\n"); }

std::string base_name(const std::string &p)
{
    const size_t s = p.rfind('/');
    // Gives "a.csv" for "runs/a.csv", and the name itself where there is no slash.
    return s == std::string::npos ? p : p.substr(s + 1);
}

} // namespace

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"title", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string out, title;
    int ch;
    while ((ch = getopt_long(argc, argv, "o:t:h", options, nullptr)) != -1) {
        switch (ch) {
        case 'o': out = optarg; break;
        case 't': title = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (argc - optind != 1) {
        usage(stderr);
        return 2;
    }
    const std::string in = argv[optind];
    plot_run run;
    std::string error, warning;
    if (!plot_read(in, run, error, warning))
        errx(1, "%s", error.c_str());
    if (!warning.empty())
        warnx("%s: %s", in.c_str(), warning.c_str());
    run.title = title.empty() ? "horlo: " + base_name(in) : title;
    const std::string svg = plot_svg(run);
    if (out.empty() || out == "-") {
        // Small output may still sit in the stdio buffer after fwrite, so a full disk may show up
        // only in the flush.
        if (fwrite(svg.data(), 1, svg.size(), stdout) != svg.size() || fflush(stdout) != 0)
            err(1, "write error");
        return 0;
    }
    if (!replace_file(out, svg, error))
        errx(1, "%s", error.c_str());
    return 0;
}
