// The per-second trace and the end-of-run summary.
#include "trace.h"
#include "output_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// The trace runs to 86400 lines a day: a big buffer keeps writes rare.
constexpr size_t TRACE_BUFFER = 1 << 16;
// How every trace begins, whatever columns follow.
constexpr const char *TRACE_SIGNATURE = "utc,elapsed,";

// An inserted second reads 23:59:60.
void format_utc(const struct timespec &t, bool leap_second, char *buf, size_t len)
{
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    // The sample's time repeats the second before an inserted one, so 23:59:59 becomes 23:59:60 by
    // setting the field by hand; gmtime_r never yields 60 here.
    if (leap_second)
        tm.tm_sec = 60;
    size_t n = strftime(buf, len, "%Y-%m-%dT%H:%M:%S", &tm);
    // Whole seconds carry no fraction; otherwise nine zero-padded digits follow, so 5000000 ns
    // gives ".005000000". The longest usual result, 30 characters, fits the caller's 48 bytes.
    if (t.tv_nsec != 0)
        n += snprintf(buf + n, len - n, ".%09ld", t.tv_nsec);
    snprintf(buf + n, len - n, "Z");
}

} // namespace

// A write error found here is dropped, so a caller that must know of one calls close() itself
// first.
trace_file::~trace_file()
{
    std::string ignored;
    close(ignored);
}

bool trace_file::open(const std::string &path, std::string &error)
{
    path_ = path;
    if (path == "-") {
        f_ = stdout;
        // Standard output is only borrowed: close() flushes it but leaves it open.
        own_ = false;
    } else {
        // Only an earlier trace is replaced.
        if (!claim_output(path, TRACE_SIGNATURE, error))
            return false;
        int fd = create_output(path);
        f_ = fd < 0 ? nullptr : fdopen(fd, "w");
        own_ = true;
        if (!f_) {
            // The message is built before the descriptor is closed, since that call may change
            // errno.
            error = path + ": " + strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // Has to precede the header line, because setvbuf is only valid before other operations on
        // the stream.
        setvbuf(f_, nullptr, _IOFBF, TRACE_BUFFER);
    }
    fputs("utc,elapsed,offset,freq,state,source,pll_stage,pll_locked,leap\n", f_);
    return true;
}

void trace_file::write(const trace_sample &s)
{
    if (!f_)
        return;
    char utc[48];
    format_utc(s.utc, s.leap_second, utc, sizeof utc);
    fprintf(f_, "%s,%ld,%.9e,%.6e,%s,%s,%d,%d,%d\n", utc, s.elapsed, s.offset, s.freq, s.state,
            s.source, s.pll_stage, s.pll_locked, s.leap);
}

// With nothing open this succeeds, so a second call, or the destructor after an explicit close,
// does no harm.
bool trace_file::close(std::string &error)
{
    if (!f_)
        return true;
    // The flush reports on what is still buffered, ferror on failures of earlier writes, whose
    // results write() does not check.
    bool ok = fflush(f_) == 0 && !ferror(f_);
    if (own_ && fclose(f_) != 0)
        ok = false;
    f_ = nullptr;
    if (!ok)
        error = path_ + ": write failed: " + strerror(errno);
    return ok;
}

// Samples must come in time order: transitions are found by comparing with the sample before, so
// last_ and in_utc_lock_ are updated only after their tests.
void run_summary::add(const trace_sample &s)
{
    if (s.utc_lock && first_lock_ < 0)
        first_lock_ = s.elapsed;
    if (in_utc_lock_ && !s.utc_lock)
        left_utc_lock_++;
    in_utc_lock_ = s.utc_lock;
    if (s.pll_locked)
        served_ = true;
    else if (served_)
        unlocked_after_lock_++;
    // Counts falls, not seconds below: stages 5, 4, 3, 5, 2 give 2.
    if (first_stage5_ >= 0 && s.pll_stage < 5 && last_.pll_stage >= 5)
        left_stage5_++;
    if (s.pll_stage >= 5 && first_stage5_ < 0)
        first_stage5_ = s.elapsed;
    // The sample that first reaches stage 4 only sets the mark; later ones count when the stage
    // drops from above 1 to 1 or lower, so 4, 1, 0 is one restart.
    if (first_stage4_ >= 0) {
        if (s.pll_stage <= 1 && have_last_ && last_.pll_stage > 1)
            restarts_settled_++;
    } else if (s.pll_stage >= 4) {
        first_stage4_ = s.elapsed;
    }
    // With a duration of 100, samples count from elapsed 50 on.
    if (s.elapsed >= duration_ / 2) {
        sum2_ += s.offset * s.offset;
        max_ = std::fmax(max_, std::fabs(s.offset));
        n_++;
    }
    if (s.coast) {
        max_coast_ = std::fmax(max_coast_, std::fabs(s.offset));
        coast_++;
    }
    last_ = s;
    // The texts are copied because last_ holds only the sample's pointers, which may not outlive
    // this call; print() uses the copies.
    last_state_ = s.state;
    last_source_ = s.source;
    have_last_ = true;
}

void run_summary::print(FILE *f, int steps) const
{
    auto when = [f](const char *key, long t) {
        if (t < 0)
            fprintf(f, "%s: never\n", key);
        else
            fprintf(f, "%s: %ld\n", key, t);
    };
    fprintf(f, "duration: %.0f\n", duration_);
    when("time_to_utc_lock", first_lock_);
    when("time_to_pll_stage5", first_stage5_);
    if (n_ > 0) {
        // Taken about zero, not the mean, so a constant offset counts in full: 3e-6 and 4e-6 give
        // 3.536e-06.
        fprintf(f, "offset_rms_second_half: %.3e\n", std::sqrt(sum2_ / n_));
        fprintf(f, "offset_max_second_half: %.3e\n", max_);
    } else {
        fprintf(f, "offset_rms_second_half: none\n");
        fprintf(f, "offset_max_second_half: none\n");
    }
    // "none" says the loop never settled, which a count of 0 would hide.
    if (first_stage4_ >= 0) {
        fprintf(f, "pll_restarts_settled: %ld\n", restarts_settled_);
    } else {
        fprintf(f, "pll_restarts_settled: none\n");
    }
    fprintf(f, "steps: %d\n", steps);
    fprintf(f, "pll_unlocked_after_lock: %ld\n", unlocked_after_lock_);
    fprintf(f, "utc_lock_left: %ld\n", left_utc_lock_);
    when("time_to_pll_stage4", first_stage4_);
    if (first_stage5_ >= 0)
        fprintf(f, "pll_stage5_left: %ld\n", left_stage5_);
    else
        fprintf(f, "pll_stage5_left: none\n");
    fprintf(f, "time_in_coast: %ld\n", coast_);
    if (coast_ > 0)
        fprintf(f, "offset_max_coast: %.3e\n", max_coast_);
    else
        fprintf(f, "offset_max_coast: none\n");
    if (have_last_) {
        fprintf(f, "final_state: %s\n", last_state_.c_str());
        fprintf(f, "final_source: %s\n", last_source_.c_str());
        fprintf(f, "final_offset: %.9e\n", last_.offset);
        fprintf(f, "final_freq: %.6e\n", last_.freq);
        fprintf(f, "final_pll_locked: %d\n", last_.pll_locked);
        fprintf(f, "final_pll_stage: %d\n", last_.pll_stage);
    }
}
