// The SVG of a run: four panels over one time axis.  Long runs are reduced
// to one column per pixel (first, last, lowest and highest value of each),
// so a week of one sample a second draws as quickly as an hour.
#include "plot.h"
#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

// All positions are in SVG pixels, where y grows downwards. PLOT_W comes to 1100 - 130 - 24 = 946
// and is also the number of data columns, so a change of width or margins changes how finely a run
// is reduced, not only where it is drawn.
constexpr int WIDTH = 1100;
constexpr int LEFT = 130;
constexpr int RIGHT = 24;
constexpr int PLOT_W = WIDTH - LEFT - RIGHT;
constexpr int OFFSET_TOP = 76;
constexpr int OFFSET_H = 240;
constexpr int FREQ_H = 160;
constexpr int GAP = 34;
constexpr int LANE_H = 16;
// A log axis once the offsets span this many decades, and at most this many.
constexpr double LOG_SPAN = 3;
constexpr int MAX_DECADES = 12;
// The frequency axis leaves out the extreme thousandths of the samples at
// either end when they would stretch it this many times.
constexpr double CLIP_RATIO = 5;

// The order of the lanes from top to bottom. Names not listed here follow after these.
// state_colour keeps its own table under the same names, so a new state needs an entry in both to
// get a fixed place and a fixed colour.
const char *const KNOWN_STATES[] = {"nosrc",    "frac_switch", "frac_track", "utc_step",
                                    "src_switch", "utc_lock",  "coast",      "frac_lock"};

// The format must hold exactly one conversion, for a double. A result longer than 63 characters is
// cut.
std::string fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// Escapes text for both element content and double-quoted attributes. Each pass moves at least one
// byte: a byte that starts no valid sequence is replaced alone and the scan resumes right behind
// it, so one bad byte does not swallow the good text after it. Tab is the one character below 0x20
// that passes.
std::string xml(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const char *e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : nullptr;
        const size_t n = utf8_length(s, i);
        if (e) {
            r += e;
        } else if (n == 0 || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
            r += UTF8_REPLACEMENT; // no UTF-8, or a control character XML forbids
            i++;
            continue;
        } else {
            r.append(s, i, n);
            i += n;
            continue;
        }
        i++;
    }
    return r;
}

// Seconds with an SI prefix: "20 ms", "-1.5 µs".
std::string seconds(double v)
{
    const double a = std::fabs(v);
    if (a == 0)
        return "0";
    static const std::pair<double, const char *> units[] = {
        {1, "s"}, {1e-3, "ms"}, {1e-6, "µs"}, {1e-9, "ns"}, {1e-12, "ps"}};
    // The units run from large to small and the first that fits wins. The factor 0.9999 absorbs
    // rounding: a power of ten computed a hair under 1e-3 still reads "1 ms" and not "1000 µs".
    for (const auto &u : units)
        if (a >= u.first * 0.9999)
            return fmt("%.4g", v / u.first) + " " + u.second;
    // Less than about a picosecond has no prefix here and is written in plain seconds with an
    // exponent, as in "5e-13 s".
    return fmt("%.3g", v) + " s";
}

// Tick positions from lo to hi at a step of 1, 2 or 5 times a power of ten.
std::vector<double> nice_ticks(double lo, double hi, int want)
{
    std::vector<double> t;
    // Written as a negation so that a NaN limit ends here too, as does an empty range, with a
    // single tick.
    if (!(hi > lo))
        return {lo};
    // For -1.1 to 1.1 and six wanted, raw is 0.367 and p is 0.1. Of 0.1, 0.2 and 0.5 the first to
    // reach raw is 0.5, so the ticks are -1, -0.5, 0, 0.5 and 1. The step is rounded up, so `want`
    // is about the upper limit of the count, not a promise.
    const double raw = (hi - lo) / want;
    const double p = std::pow(10, std::floor(std::log10(raw)));
    double step = p;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) {
            step = m * p;
            break;
        }
    // The small tolerance keeps a tick at hi that repeated adding has pushed just past it. The
    // limit of 50 also ends the loop when the step is too small to change v. A value that should
    // be zero is stored as exactly 0, or its label would show rounding noise.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9 && t.size() < 50; v += step)
        t.push_back(std::fabs(v) < step * 1e-9 ? 0 : v);
    return t;
}

// What is left of all samples that fall into one pixel column. With n at 0 the other fields mean
// nothing, and readers must test it first.
struct column {
    int n = 0;
    double lo = 0, hi = 0;   // of the mapped values
    double sum = 0;          // of the mapped values
    double sumsq = 0;        // of the values as given
    void add(double mapped, double raw)
    {
        // The first value sets both limits; otherwise the initial zeros would count as a sample
        // and pull every range to zero.
        if (n == 0)
            lo = hi = mapped;
        n++;
        lo = std::min(lo, mapped);
        hi = std::max(hi, mapped);
        sum += mapped;
        sumsq += raw * raw;
    }
};

// Collects SVG text in `out` and holds the time scale shared by the panels. It keeps a reference
// to the run, which must outlive it. The times are taken as ascending, since the first and last
// entries serve as the limits.
struct canvas {
    std::string out;
    const plot_run &run;
    double t0, t1;
    explicit canvas(const plot_run &r) : run(r)
    {
        t0 = r.t.empty() ? 0 : r.t.front();
        t1 = r.t.empty() ? 1 : r.t.back();
        // A run of one sample, or of equal times, gets a span of one second, because the span is a
        // divisor in every time-to-x conversion.
        if (!(t1 > t0))
            t1 = t0 + 1;
    }
    int col_of(double t) const
    {
        // The last sample lies exactly at t1 and would land in column 946, one past the end; the
        // clamp puts it into 945. Callers index their vectors with the result unchecked.
        int c = static_cast<int>((t - t0) / (t1 - t0) * PLOT_W);
        return std::clamp(c, 0, PLOT_W - 1);
    }
    // The centre of the pixel; band_and_line goes half a pixel either way from it to reach the
    // edges.
    double x_of_col(int c) const { return LEFT + c + 0.5; }
    // `s` is escaped here, so callers pass it raw. `extra` goes into the tag as it is and must be
    // finished attributes with a leading space.
    void text(double x, double y, const std::string &s, const char *extra = "")
    {
        out += "<text x=\"" + fmt("%.1f", x) + "\" y=\"" + fmt("%.1f", y) + "\"" + extra + ">" + xml(s) + "</text>\n";
    }
    void line(double x1, double y1, double x2, double y2, const char *style)
    {
        out += "<line x1=\"" + fmt("%.1f", x1) + "\" y1=\"" + fmt("%.1f", y1) + "\" x2=\"" + fmt("%.1f", x2) +
               "\" y2=\"" + fmt("%.1f", y2) + "\" " + style + "/>\n";
    }
    void frame(int top, int h)
    {
        out += "<rect x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
               std::to_string(PLOT_W) + "\" height=\"" + std::to_string(h) +
               "\" fill=\"none\" stroke=\"#444\" stroke-width=\"1\"/>\n";
    }
    void panel_title(int top, const std::string &s) { text(LEFT, top - 8, s, " class=\"panel\""); }
};

// Per pixel column, the values of one series that pass `keep`, mapped.
std::vector<column> columns(const canvas &cv, const std::vector<double> &v, double (*map)(double),
                            bool (*keep)(double))
{
    std::vector<column> cols(PLOT_W);
    // Series and times may differ in length; the surplus of the longer one is ignored. `keep` is
    // asked before `map` is called, so a filter can hold back values that the mapping cannot take.
    for (size_t i = 0; i < v.size() && i < cv.run.t.size(); i++)
        if (std::isfinite(v[i]) && keep(v[i]))
            cols[static_cast<size_t>(cv.col_of(cv.run.t[i]))].add(map(v[i]), v[i]);
    return cols;
}

// Columns further apart than this many typical sample intervals are a gap
// in the data, and the line breaks there.
constexpr double GAP_INTERVALS = 10;

// The median of a spread of intervals, which a few long gaps do not shift as they would a mean.
// The stride limits the work to about 10000 intervals: 604800 samples are read at every 61st,
// which gives 9915.
double typical_interval(const plot_run &r)
{
    std::vector<double> d;
    for (size_t i = 1; i < r.t.size(); i += 1 + r.t.size() / 10000)
        d.push_back(r.t[i] - r.t[i - 1]);
    if (d.empty())
        return 1;
    std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
    // Repeated times can make the median zero; the floor keeps the gap threshold above zero.
    return std::max(d[d.size() / 2], 1e-9);
}

// The series per column: its range as a light band, its centre (the mean,
// or on a log axis the rms) as a line.
void band_and_line(canvas &cv, const std::vector<column> &cols, bool rms, double lo, double hi, int top,
                   int h, const char *band, const char *colour)
{
    // Values outside the axis are pinned to its edge rather than drawn outside the frame. The
    // division needs hi > lo, which both calling panels provide.
    auto y = [&](double v) { return top + h - (std::clamp(v, lo, hi) - lo) / (hi - lo) * h; };
    const double col_secs = (cv.t1 - cv.t0) / PLOT_W;
    const double gap = GAP_INTERVALS * typical_interval(cv.run);
    std::string line, area;
    std::vector<int> run; // columns of the current stretch without a gap
    // Turns the current stretch into one closed outline: the upper edge is appended from left to
    // right while the lower edge is prepended, so that it runs back from right to left.
    auto close_run = [&]() {
        if (run.empty())
            return;
        std::string upper, lower;
        for (size_t k = 0; k < run.size(); k++) {
            const column &c = cols[static_cast<size_t>(run[k])];
            // The band is at least one pixel high, so a column whose values are all equal still
            // shows.
            const double yl = y(c.lo), yh = std::min(y(c.hi), yl - 1.0);
            upper += (k ? " L" : "M") + fmt("%.1f", cv.x_of_col(run[k]) - 0.5) + "," + fmt("%.1f", yh) + " L" +
                     fmt("%.1f", cv.x_of_col(run[k]) + 0.5) + "," + fmt("%.1f", yh);
            lower = " L" + fmt("%.1f", cv.x_of_col(run[k]) + 0.5) + "," + fmt("%.1f", yl) + " L" +
                    fmt("%.1f", cv.x_of_col(run[k]) - 0.5) + "," + fmt("%.1f", yl) + lower;
        }
        area += upper + lower + " Z ";
        run.clear();
    };
    int prev = -1;
    for (int c = 0; c < PLOT_W; c++) {
        const column &k = cols[static_cast<size_t>(c)];
        if (k.n == 0)
            continue;
        // Neighbouring columns join whatever time they cover: over a week a column is 639 s wide,
        // far beyond ten intervals of one second. The time test serves short runs: with a sample a
        // second over 59 s, samples are about 16 columns apart, which is 1 s and well within the
        // 10 s allowed.
        const bool joined = prev >= 0 && (c - prev <= 1 || (c - prev) * col_secs <= gap);
        if (!joined)
            close_run();
        // The rms is taken from the values as given and only then put on the log axis. For 1e-3
        // and 1e-5 it is 7.1e-4, drawn at -3.15, where the mean of the logs would be -4 and hide
        // the larger value.
        const double centre = rms ? std::log10(std::sqrt(k.sumsq / k.n)) : k.sum / k.n;
        line += (joined ? " L" : " M") + fmt("%.1f", cv.x_of_col(c)) + "," + fmt("%.1f", y(centre));
        run.push_back(c);
        prev = c;
    }
    close_run();
    if (!area.empty())
        cv.out += std::string("<path fill=\"") + band + "\" stroke=\"none\" d=\"" + area + "\"/>\n";
    // Each stretch starts with its own " M" and the first space is dropped. A stretch of a single
    // column draws no line, only its band.
    if (!line.empty())
        cv.out += std::string("<path fill=\"none\" stroke=\"") + colour +
                  "\" stroke-width=\"1.4\" stroke-linejoin=\"round\" d=\"" + line.substr(1) + "\"/>\n";
}

// `at` is not clamped, so callers pass positions within lo to hi.
void y_grid(canvas &cv, int top, int h, double lo, double hi, double at, const std::string &label)
{
    const double y = top + h - (at - lo) / (hi - lo) * h;
    cv.line(LEFT, y, LEFT + PLOT_W, y, "stroke=\"#ddd\" stroke-width=\"1\"");
    cv.text(LEFT - 6, y + 4, label, " text-anchor=\"end\"");
}

double identity(double v) { return v; }
// Gives minus infinity for zero, so it is used together with `nonzero`.
double log_abs(double v) { return std::log10(std::fabs(v)); }
bool any_value(double) { return true; }
bool nonzero(double v) { return v != 0; }

void offset_panel(canvas &cv, int top)
{
    const plot_run &r = cv.run;
    // Zeros are left out because they have no logarithm. When nothing remains the panel ends
    // early, so amax below is above zero and can serve as a divisor and as a scale.
    std::vector<double> mags;
    for (double v : r.offset)
        if (std::isfinite(v) && v != 0)
            mags.push_back(std::fabs(v));
    cv.panel_title(top, r.offset_label + " (system clock minus true time)");
    cv.frame(top, OFFSET_H);
    if (mags.empty()) {
        cv.text(LEFT + 10, top + 20, "no offsets");
        return;
    }
    std::sort(mags.begin(), mags.end());
    const double amax = mags.back();
    // With fewer than 100 magnitudes the index is 0 and this is simply the smallest one.
    const double small = mags[mags.size() / 100]; // the smallest percent do not set the scale
    if (std::log10(amax / small) >= LOG_SPAN) {
        // Magnitudes on a log axis, the sign in the colour.
        double hi = std::ceil(std::log10(amax));
        // Whole decades around the data: amax 0.02 and small 3e-6 give hi = -1 and lo = -6, an
        // axis from 1 µs to 100 ms. Smaller values are drawn at the lower edge.
        double lo = std::max(std::floor(std::log10(small)), hi - MAX_DECADES);
        if (hi - lo < 1)
            lo = hi - 1;
        // Above eight decades only every second grid line gets a label; the lines themselves are
        // all drawn.
        const int every = hi - lo > 8 ? 2 : 1;
        for (double d = lo; d <= hi; d += 1)
            y_grid(cv, top, OFFSET_H, lo, hi, d,
                   static_cast<long>(d - lo) % every == 0 ? seconds(std::pow(10, d)) : "");
        band_and_line(cv, columns(cv, r.offset, log_abs, nonzero), true, lo, hi, top, OFFSET_H, "#c5d5ee",
                      "#1f5fbf");
        cv.text(LEFT + PLOT_W - 8, top + 16, "|offset| on a log scale: range and rms per pixel",
                " text-anchor=\"end\" fill=\"#1f5fbf\"");
        return;
    }
    // Symmetric about zero, so zero is in the middle of the panel, with a tenth of headroom above
    // the largest magnitude.
    double lim = amax * 1.1;
    for (double t : nice_ticks(-lim, lim, 6))
        y_grid(cv, top, OFFSET_H, -lim, lim, t, seconds(t));
    band_and_line(cv, columns(cv, r.offset, identity, any_value), false, -lim, lim, top, OFFSET_H, "#c5d5ee",
                  "#1f5fbf");
    cv.text(LEFT + PLOT_W - 8, top + 16, "range and mean per pixel", " text-anchor=\"end\" fill=\"#1f5fbf\"");
}

void freq_panel(canvas &cv, int top)
{
    const plot_run &r = cv.run;
    cv.panel_title(top, "frequency correction (ppm)");
    cv.frame(top, FREQ_H);
    // Inverted limits: they stay inverted when no finite value turns up, and the test after the
    // loop relies on that.
    double lo = INFINITY, hi = -INFINITY;
    for (double v : r.freq)
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    if (!(lo <= hi)) {
        cv.text(LEFT + 10, top + 20, "no frequencies");
        return;
    }
    // A start-up transient would flatten a week of wander: when the bulk of
    // the run spans far less than the extremes, the axis is the bulk's and
    // the rest is drawn at its edges.
    std::vector<double> v;
    for (double f : r.freq)
        if (std::isfinite(f))
            v.push_back(f);
    std::sort(v.begin(), v.end());
    // Cuts one sample in a thousand from each end, 604 of 604800. With fewer than 1000 samples
    // nothing is cut, both limits equal the extremes and the axis is never narrowed.
    const double blo = v[v.size() / 1000], bhi = v[v.size() - 1 - v.size() / 1000];
    if (bhi > blo && (hi - lo) > CLIP_RATIO * (bhi - blo)) {
        size_t beyond = 0;
        for (double f : v)
            beyond += f < blo || f > bhi;
        lo = blo;
        hi = bhi;
        cv.text(LEFT + PLOT_W - 8, top + 16, std::to_string(beyond) + " samples beyond the axis, drawn at its edge",
                " text-anchor=\"end\" fill=\"#2e7d32\"");
    }
    // A constant series has no span of its own, so the second term opens the axis: at a steady 20
    // ppm the pad is 0.02 and the axis runs from 19.98 to 20.02. Without it the scaling would
    // divide by zero.
    const double pad = std::max((hi - lo) * 0.08, std::max(std::fabs(hi), 1.0) * 1e-3);
    lo -= pad;
    hi += pad;
    for (double t : nice_ticks(lo, hi, 5))
        y_grid(cv, top, FREQ_H, lo, hi, t, fmt("%g", t));
    band_and_line(cv, columns(cv, r.freq, identity, any_value), false, lo, hi, top, FREQ_H, "#c8e6c9", "#2e7d32");
}

// `i` is the index in the list of names, not the lane, so reordering lanes does not change a
// colour. Unknown names share eight colours, which repeat from the ninth index on.
std::string state_colour(const std::string &name, size_t i)
{
    static const std::map<std::string, const char *> known = {
        {"utc_lock", "#2e7d32"}, {"frac_lock", "#689f38"}, {"frac_track", "#afb42b"},
        {"coast", "#ef6c00"},    {"src_switch", "#1565c0"}, {"utc_step", "#6a1b9a"},
        {"frac_switch", "#8e24aa"}, {"nosrc", "#9e9e9e"}};
    static const char *const palette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                          "#9467bd", "#8c564b", "#e377c2", "#17becf"};
    auto it = known.find(name);
    return it != known.end() ? it->second : palette[i % 8];
}

// Lanes of a categorical series: the value at the end of each pixel column,
// held until the next sample.  Returns the height used.
int lanes(canvas &cv, int top, const std::string &title, const std::vector<int> &series,
          const std::vector<std::string> &names, bool order_states)
{
    // Maps a lane to an index in `names`. The series refers to those indices, so only the drawing
    // order may change, not the numbering.
    std::vector<size_t> order;
    if (order_states)
        for (const char *k : KNOWN_STATES)
            for (size_t i = 0; i < names.size(); i++)
                if (names[i] == k)
                    order.push_back(i);
    for (size_t i = 0; i < names.size(); i++)
        if (std::find(order.begin(), order.end(), i) == order.end())
            order.push_back(i);
    // With no names at all the frame still gets the height of one lane, as room for "none".
    const int h = std::max<int>(1, static_cast<int>(order.size())) * LANE_H;
    cv.panel_title(top, title);
    cv.frame(top, h);
    if (order.empty()) {
        cv.text(LEFT + 10, top + 12, "none");
        return h;
    }
    // -2 marks a column without a sample, so the series must not use it as a value. Any other
    // value that is no index in `names` leaves its columns blank.
    std::vector<int> at(PLOT_W, -2);
    // Later samples overwrite earlier ones, so a state that comes and goes within one column does
    // not show.
    for (size_t i = 0; i < series.size() && i < cv.run.t.size(); i++)
        at[static_cast<size_t>(cv.col_of(cv.run.t[i]))] = series[i];
    // Working from left to right carries a value across any number of empty columns. Unlike the
    // curves, a lane does not break at a gap in the data.
    for (int c = 1; c < PLOT_W; c++)
        if (at[static_cast<size_t>(c)] == -2)
            at[static_cast<size_t>(c)] = at[static_cast<size_t>(c - 1)];
    for (size_t lane = 0; lane < order.size(); lane++) {
        const size_t idx = order[lane];
        const int y = top + static_cast<int>(lane) * LANE_H;
        cv.text(LEFT - 6, y + LANE_H - 4, names[idx], " text-anchor=\"end\" class=\"lane\"");
        const std::string colour = state_colour(names[idx], idx);
        // Equal neighbours become one rectangle, which keeps the file small and leaves no seams
        // between pixels.
        for (int c = 0; c < PLOT_W;) {
            if (at[static_cast<size_t>(c)] != static_cast<int>(idx)) {
                c++;
                continue;
            }
            int e = c;
            while (e < PLOT_W && at[static_cast<size_t>(e)] == static_cast<int>(idx))
                e++;
            cv.out += "<rect x=\"" + std::to_string(LEFT + c) + "\" y=\"" + std::to_string(y + 2) +
                      "\" width=\"" + std::to_string(e - c) + "\" height=\"" + std::to_string(LANE_H - 4) +
                      "\" fill=\"" + colour + "\"/>\n";
            c = e;
        }
    }
    return h;
}

// The time axis: its unit from the length of the run, ticks at round
// multiples of it, grid lines through every panel.
void time_axis(canvas &cv, int top, int bottom)
{
    const double span = cv.t1 - cv.t0;
    struct unit {
        double secs;
        const char *name;
        std::vector<double> steps;
    };
    const unit u = span <= 2 * 3600  ? unit{60, "min", {0.25, 0.5, 1, 2, 5, 10, 15, 20, 30, 60}}
                   : span <= 3 * 86400 ? unit{3600, "h", {0.5, 1, 2, 3, 4, 6, 12, 24}}
                                       : unit{86400, "d", {0.5, 1, 2, 7, 14, 28, 56}};
    // The first step that gives at most 12 intervals is taken, and the largest when none does. A
    // week is 14 half days, too many, so its step is one day and its ticks run from 0 to 7.
    double step = u.steps.back();
    for (double s : u.steps)
        if (span / (s * u.secs) <= 12) {
            step = s;
            break;
        }
    // Ticks are multiples of the step counted from time zero, not from the left edge: a run
    // starting at 100 s with a step of one minute has its first tick at 2.
    const double first = std::ceil(cv.t0 / (step * u.secs)) * step;
    for (double v = first; v * u.secs <= cv.t1 + 1e-6; v += step) {
        const double x = LEFT + (v * u.secs - cv.t0) / span * PLOT_W;
        cv.line(x, top, x, bottom, "stroke=\"#e4e4e4\" stroke-width=\"1\"");
        cv.text(x, bottom + 16, fmt("%g", v), " text-anchor=\"middle\"");
    }
    cv.text(LEFT + PLOT_W / 2.0, bottom + 36, std::string("time since the start (") + u.name + ")",
            " text-anchor=\"middle\" class=\"axis\"");
}

// A dashed line through every panel where the kernel applied a leap second.
void leap_marks(canvas &cv, int top, int bottom)
{
    const double span = cv.t1 - cv.t0;
    for (const plot_run::leap_mark &m : cv.run.leaps) {
        // A mark outside the run's time range would land outside the frame.
        if (m.t < cv.t0 || m.t > cv.t1)
            continue;
        const double x = LEFT + (m.t - cv.t0) / span * PLOT_W;
        cv.line(x, top, x, bottom, "stroke=\"#c62828\" stroke-width=\"1\" stroke-dasharray=\"4 3\"");
        cv.text(x + 3, top + 12, m.sign > 0 ? "leap second +1 s" : "leap second -1 s",
                " fill=\"#c62828\" class=\"lane\"");
    }
}

std::string utc_text(double t)
{
    const time_t s = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&s, &tm);
    char b[40];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return b;
}

// Each unit starts at two of it, so 90 minutes stays "90 minutes" and does not become 1.5 hours.
// utc_text, by contrast, drops fractions of a second.
std::string duration_text(double s)
{
    if (s >= 2 * 86400)
        return fmt("%.3g days", s / 86400);
    if (s >= 2 * 3600)
        return fmt("%.3g hours", s / 3600);
    if (s >= 120)
        return fmt("%.3g minutes", s / 60);
    return fmt("%.3g seconds", s);
}

} // namespace

// The panels are drawn before the axis because the height of the lanes depends on the number of
// names, and only then is the bottom known. The parts are joined in another order, axis first,
// since SVG paints later elements over earlier ones and the grid has to lie beneath the data. Leap
// marks go with the axis and lie beneath too.
std::string plot_svg(const plot_run &run)
{
    canvas cv(run);
    const int freq_top = OFFSET_TOP + OFFSET_H + GAP;
    const int state_top = freq_top + FREQ_H + GAP;
    std::string body;
    std::swap(cv.out, body);
    offset_panel(cv, OFFSET_TOP);
    freq_panel(cv, freq_top);
    const int state_h = lanes(cv, state_top, run.state_label, run.state, run.states, true);
    const int source_top = state_top + state_h + GAP;
    const int source_h = lanes(cv, source_top, run.source_label, run.source, run.sources, false);
    const int bottom = source_top + source_h;
    std::string panels;
    // Takes the finished panels out and leaves the canvas empty, so the axis text can be collected
    // separately on the same time scale.
    std::swap(cv.out, panels);
    time_axis(cv, OFFSET_TOP, bottom);
    leap_marks(cv, OFFSET_TOP, bottom);
    const std::string axis = cv.out;
    // The axis caption has its baseline at bottom + 36; the rest is margin.
    const int height = bottom + 52;

    std::string sub = run.subtitle;
    if (!run.t.empty()) {
        if (!sub.empty())
            sub += "; ";
        sub += std::to_string(run.t.size()) + " samples over " + duration_text(cv.t1 - cv.t0);
        // A negative start means no known wall-clock time. Sample times are relative to the start,
        // so the first one is added to it.
        if (run.start_utc >= 0)
            sub += " from " + utc_text(run.start_utc + cv.t0);
    }
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(WIDTH) + "\" height=\"" +
         std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " + std::to_string(height) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"11\">\n";
    // This element is written without canvas::text and has to escape its text itself.
    s += "<title>" + xml(run.title) + "</title>\n";
    s += "<style>.title{font-size:18px;font-weight:bold}.panel{font-size:12px;font-weight:bold}"
         ".axis{font-size:12px}.lane{font-size:10px}</style>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    canvas head(run);
    head.text(LEFT, 30, run.title, " class=\"title\"");
    head.text(LEFT, 50, sub);
    s += head.out + axis + panels + "</svg>\n";
    return s;
}
