// DCF77 from a cold start, in horlosim's simulated world: the simulated
// DCF77 signal on a simulated pulse input, the dcf77 module, the selection
// tick, the PLL and the kernel interface steering a simulated clock that
// starts 2 s ahead and 20 ppm fast.  For each signal condition and seed:
// the time to the decoder's first DCF_LOCK, the time to the clock's
// <utc_lock>, and whether the decoder ever held lock on a wrong time.
//
//   dcf77_bench [-s seeds] [-d seconds]
//
// Prints, per condition, the median and the worst time over the seeds
// ("never" counts as worst) and the share of runs with a wrong minute.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../dcf77/dcf77.h"
#include "closedloop.h"
#include "dcf77signal.h"
#include "simpps.h"

namespace {

constexpr char DEVICE[] = "/dev/pps0";  // as the configuration line below names it
// The runs start at different times of day and phases of the minute.
constexpr time_t FIRST_START = 1797552000;  // 2026-12-18T00:00:00Z
constexpr time_t START_STEP = 7919;

struct condition {
    const char *name;
    dcf77_signal sig;
};

struct outcome {
    double dcf_lock = -1, utc_lock = -1;
    bool wrong = false;
};

dcf77_signal with(double ber, double drop)
{
    dcf77_signal s;
    s.ber = ber;
    s.drop = drop;
    return s;
}

class Run {
public:
    Run(const dcf77_signal &sig, unsigned long seed, double duration) : duration_(duration)
    {
        Dopt = 0;
        platform_use(&sim_platform);
        struct simclock_config sc = {};
        sc.start = evConsTime(FIRST_START + static_cast<time_t>(seed) * START_STEP, 0);
        sc.offset = 2;
        sc.freq = 20e-6;
        sc.seed = seed;
        simclock_set_timebase(evSimElapsed);
        simclock_init(&sc);
        simpps_reset();
        if (simpps_add_dcf77(DEVICE, sig, seed * 1000003UL + 1) != 0) {
            perror("simpps_add_dcf77");
            exit(1);
        }
        clock_step = 0;
        clock_stepped = 0;
        evCreate(&ctx_);
        closedloop::start_loop_parts(ctx_);
        pll_state = closedloop::pll_defaults();
        clockstate_start(ctx_);
        ClockSelect(ctx_, nullptr);
        dcf77_init(ctx_);
        char w0[] = "dcf77", w1[] = "0", w2[] = "pps", w3[] = "device", w4[] = "/dev/pps0";
        char *tok[] = {w0, w1, w2, w3, w4, nullptr};
        if (ConfigCall(nullptr, ctx_, stderr, nullptr, tok, 0) != 0)
            exit(1);
        ip_ = dcf77mod::dcf77_instance(ctx_, 0, 0);
        start_ = evNowTime();
        evTimerID tid;
        evSetTimer(ctx_, observe_cb, this, evAddTime(start_, evConsTime(1, 0)), evConsTime(1, 0), &tid);
        evConfigTimer(ctx_, tid, "rate", 1);
    }
    ~Run()
    {
        fini_subsystems(ctx_);
        evDestroy(ctx_);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    outcome go()
    {
        long whole = static_cast<long>(duration_);
        if (evSimRunUntil(ctx_, evAddTime(start_, evConsTime(whole, 0))) != 0) {
            fprintf(stderr, "run ended early\n");
            exit(1);
        }
        return out_;
    }

private:
    static void observe_cb(evContext, void *uap, struct timespec, struct timespec)
    {
        static_cast<Run *>(uap)->observe();
    }

    void observe()
    {
        struct timespec e = evSubTime(evNowTime(), start_);
        double t = e.tv_sec + e.tv_nsec * 1e-9;
        if (ip_->state == dcf77mod::DCF_LOCK) {
            if (out_.dcf_lock < 0)
                out_.dcf_lock = t;
            // In lock the decoder claims system time + delta is DCF77 time;
            // right after a clock step it has not yet seen the step, and
            // restarts before it reports anything.
            bool current = ip_->clock_step == clock_step;
            if (current && std::fabs(simclock_offset() + static_cast<double>(ip_->delta)) > 0.5)
                out_.wrong = true;
        }
        if (out_.utc_lock < 0 && clk_state == UTC_LOCK)
            out_.utc_lock = t;
    }

    double duration_;
    evContext ctx_{};
    struct timespec start_{};
    struct dcf77mod::dcf77 *ip_ = nullptr;
    outcome out_;
};

std::string seconds(double t) { return t < 0 ? "never" : std::to_string(static_cast<long>(std::lround(t))); }

// Median and worst; a run that never got there is worse than any time.
void stats(std::vector<double> v, std::string *median, std::string *worst)
{
    for (double &x : v)
        if (x < 0)
            x = 1e300;
    std::sort(v.begin(), v.end());
    auto show = [](double x) { return x >= 1e300 ? std::string("never") : seconds(x); };
    *median = show(v[v.size() / 2]);
    size_t never = std::count(v.begin(), v.end(), 1e300);
    *worst = show(v.back()) + (never ? " (" + std::to_string(never) + " never)" : "");
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long seeds = 50;
    double duration = 3600;
    int ch;
    while ((ch = getopt(argc, argv, "s:d:")) != -1) {
        if (ch == 's')
            seeds = strtoul(optarg, nullptr, 10);
        else if (ch == 'd')
            duration = atof(optarg);
        else {
            fprintf(stderr, "usage: %s [-s seeds] [-d seconds]\n", argv[0]);
            return 2;
        }
    }
    if (seeds == 0 || !(duration >= 60)) {
        fprintf(stderr, "%s: want at least one seed and a minute\n", argv[0]);
        return 2;
    }

    // No status file is named: the parts keep their chunks in private
    // memory, and no daemon's file is touched.
    closedloop::pll_defaults();
    for (struct logh *h : {Lwarn, Linfo})
        h->flags = 0;  // the loop filter's remarks, thousands of them

    const condition conditions[] = {
        {"clean", with(0, 0)},     {"ber 1%", with(0.01, 0)},  {"ber 3%", with(0.03, 0)},
        {"ber 10%", with(0.10, 0)}, {"drop 5%", with(0, 0.05)},
    };
    printf("%lu seeds, %.0f s each, clock 2 s ahead and 20 ppm fast at the start\n", seeds, duration);
    printf("%-9s %22s %22s %14s %8s\n", "signal", "DCF_LOCK median/worst", "<utc_lock> median/worst",
           "wrong minute", "wall s");
    for (const condition &c : conditions) {
        auto wall = std::chrono::steady_clock::now();
        std::vector<double> dcf, utc;
        unsigned wrong = 0;
        for (unsigned long seed = 1; seed <= seeds; seed++) {
            Run r(c.sig, seed, duration);
            outcome o = r.go();
            dcf.push_back(o.dcf_lock);
            utc.push_back(o.utc_lock);
            wrong += o.wrong;
        }
        std::string dm, dw, um, uw;
        stats(dcf, &dm, &dw);
        stats(utc, &um, &uw);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        printf("%-9s %8s / %-13s %8s / %-13s %5u of %-5lu %8.1f\n", c.name, dm.c_str(), dw.c_str(), um.c_str(),
               uw.c_str(), wrong, seeds, secs);
        fflush(stdout);
    }
    return 0;
}
