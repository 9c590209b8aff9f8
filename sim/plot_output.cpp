/*
 * Turns a run's trace samples into one SVG file. open claims the path and must succeed first,
 * since add and close do nothing while the path is empty. add hands samples straight to the plot
 * for a short run, or gathers them in buckets of several seconds for a long one, which
 * flush_bucket thins out. close flushes the last bucket and writes the file.
 */
#include "plot_output.h"

#include <cmath>

#include "output_guard.h"
#include "replace_file.h"

namespace {

// How every plot begins.
constexpr const char *PLOT_SIGNATURE = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg";
// A flushed bucket gives at most three points: lowest, highest and last.
constexpr long SAMPLES_PER_BUCKET = 3;

std::string base_name(const std::string &p)
{
    const size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string number(double v)
{
    char b[40];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

// "<word>" becomes "word", and null becomes an empty string.
std::string state_word(const char *s)
{
    std::string w = s ? s : "";
    if (w.size() >= 2 && w.front() == '<' && w.back() == '>')
        w = w.substr(1, w.size() - 2);
    return w;
}

} // namespace

bool plot_output::open(const std::string &path, const scenario &sc, std::string &error)
{
    if (!claim_output(path, PLOT_SIGNATURE, error))
        return false;
    // Set after the claim, so a refused path leaves add and close idle.
    path_ = path;
    run_.title = "horlosim" + (sc.config.empty() ? std::string() : ": " + base_name(sc.config));
    run_.subtitle = "clock " + number(sc.offset) + " s off, " + number(sc.freq * 1e6) + " ppm, seed " +
                    std::to_string(sc.seed);
    run_.start_utc = static_cast<double>(sc.start.tv_sec) + sc.start.tv_nsec * 1e-9;
    const double per_sample = sc.duration / (PLOT_MAX_SAMPLES / SAMPLES_PER_BUCKET);
    if (sc.duration > PLOT_MAX_SAMPLES)
        bucket_ = static_cast<long>(std::ceil(per_sample));
    return true;
}

void plot_output::add(const trace_sample &s)
{
    if (path_.empty())
        return;
    // Leap seconds bypass the buckets, so thinning cannot drop one.
    if (s.leap != 0)
        run_.leaps.push_back({static_cast<double>(s.elapsed), s.leap});
    if (bucket_ == 1) {
        run_.add(static_cast<double>(s.elapsed), s.offset, s.freq * 1e6, state_word(s.state), s.source);
        return;
    }
    if (!pending_.empty() && s.elapsed - bucket_start_ >= bucket_)
        flush_bucket();
    if (pending_.empty())
        bucket_start_ = s.elapsed;
    pending_.push_back({s.elapsed, s.offset, s.freq * 1e6, state_word(s.state), s.source});
}

// The lowest and highest offset of the bucket and its last sample, in
// their order in time.
void plot_output::flush_bucket()
{
    size_t lo = 0, hi = 0;
    for (size_t i = 1; i < pending_.size(); i++) {
        // Strict comparisons keep the earliest of equal extremes.
        if (pending_[i].offset < pending_[lo].offset)
            lo = i;
        if (pending_[i].offset > pending_[hi].offset)
            hi = i;
    }
    const size_t last = pending_.size() - 1;
    // One pass by index keeps time order and writes a sample once even when it is both an extreme
    // and the last.
    for (size_t i = 0; i < pending_.size(); i++)
        if (i == lo || i == hi || i == last) {
            const sample &s = pending_[i];
            run_.add(static_cast<double>(s.elapsed), s.offset, s.ppm, s.state, s.source);
        }
    pending_.clear();
}

bool plot_output::close(std::string &error)
{
    if (path_.empty())
        return true;
    if (!pending_.empty())
        flush_bucket();
    return replace_file(path_, plot_svg(run_), error);
}
