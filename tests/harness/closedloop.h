// A closed loop in simulated time: the selection tick, the PLL and the
// kernel interface of the daemon steering the simulated system clock, fed by
// a synthetic source that measures that clock against true time with white
// phase noise once a second.  Shared by the closed-loop test and benchmark.
#ifndef HORLO_TESTS_CLOSEDLOOP_H
#define HORLO_TESTS_CLOSEDLOOP_H

#include <cmath>
#include <random>

#include "evsim.h"
#include "../../main/internal.h"
#include "platform.h"
#include "simclock.h"
#include "simplatform.h"

namespace closedloop {

struct Config {
    double offset = 5.2;    // initial offset of the system clock, s
    double freq = 40e-6;    // its frequency error, s/s
    double noise = 1e-6;    // white phase noise of the source, s (1 sigma)
    enum src_state_e state = SRC_UTC;
    unsigned long seed = 1;
};

// Process-wide set-up: simulated time, and the loop filter's start values,
// kept so every run starts from them.
inline const struct pll_state &pll_defaults()
{
    static const struct pll_state defaults = [] {
        evSimEnable(evConsTime(1000, 0));
        init_pllmath(evContext{});
        const struct pll_state start = pll_state;
        fini_pllmath(evContext{});
        return start;
    }();
    return defaults;
}

// The daemon pieces a loop uses, started as the daemon starts them; the
// loop's end finishes them with fini_subsystems().
inline void start_loop_parts(evContext ctx)
{
    init_config(ctx);
    init_log(ctx);
    init_pll(ctx);
    init_pllmath(ctx);
    Lsource = LogNewHandle(Ldebug, "source");
}

class Loop {
public:
    explicit Loop(const Config &cfg) : cfg_(cfg), rng_(cfg.seed), gauss_(0.0, cfg.noise)
    {
        pll_state = pll_defaults();
        Dopt = 0; // the platform table is the simulated one
        platform_use(&sim_platform);
        struct simclock_config sc = {};
        sc.start = evConsTime(1797595200, 0);
        sc.offset = cfg.offset;
        sc.freq = cfg.freq;
        sc.seed = cfg.seed;
        simclock_set_timebase(evSimElapsed);
        simclock_init(&sc);
        clock_step = 0;
        evCreate(&ctx_);
        start_loop_parts(ctx_);
        pll_state = pll_defaults();
        clockstate_start(ctx_);
        ClockSelect(ctx_, nullptr);
        src_ = SourceAdd("synthetic");
        SourceParam(src_, SRC_VOTES, 1);
        SourceRefid(src_, "SIM");
        start_ = evNowTime();
        evTimerID tid;
        evSetTimer(ctx_, measure_cb, this, evConsTime(0, 0), evConsTime(1, 0), &tid);
        evConfigTimer(ctx_, tid, "rate", 1);
    }
    ~Loop()
    {
        fini_subsystems(ctx_);
        evDestroy(ctx_);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Runs until `t` simulated seconds after the start.
    int run_until(double t)
    {
        struct timespec until = evAddTime(start_, evSecTime(t));
        return evSimRunUntil(ctx_, until);
    }
    double elapsed() const
    {
        struct timespec e = evSubTime(evNowTime(), start_);
        return double(e.tv_sec) + e.tv_nsec * 1e-9;
    }
    // True offsets between `from` and `to` seconds enter the statistics.
    void window(double from, double to) { win_from_ = from, win_to_ = to; }

    double t_stage4 = -1, t_stage5 = -1, t_lock = -1;
    int max_clk_state = NOSRC;
    double sum2 = 0, max_abs = 0;
    long samples = 0;
    double rms() const { return samples ? std::sqrt(sum2 / samples) : NAN; }

private:
    static void measure_cb(evContext, void *uap, struct timespec, struct timespec)
    {
        static_cast<Loop *>(uap)->measure();
    }
    void measure()
    {
        const double t = elapsed();
        observe(t);
        struct timespec sys;
        simclock_gettime(&sys);
        struct timespec truth = simclock_true();
        double delta = double(sys.tv_sec - truth.tv_sec) + (sys.tv_nsec - truth.tv_nsec) * 1e-9;
        delta += gauss_(rng_);
        if (cfg_.state == SRC_FRACTION)
            delta -= std::round(delta); // a pulse shows the phase within the second only
        struct ts ts = {};
        ts.fmt = TS_TIMESPEC;
        ts.ts.ts.sec = int32_t(sys.tv_sec);
        ts.ts.ts.nsec = int32_t(sys.tv_nsec);
        SourceDelta(src_, &ts, delta, cfg_.state);
    }
    void observe(double t)
    {
        if (clk_state > max_clk_state)
            max_clk_state = clk_state;
        if (t_lock < 0 && clk_state == UTC_LOCK)
            t_lock = t;
        if (t_stage4 < 0 && pll_state.st >= 4)
            t_stage4 = t;
        if (t_stage5 < 0 && pll_state.st >= 5)
            t_stage5 = t;
        if (t >= win_from_ && t < win_to_) {
            double off = simclock_offset();
            sum2 += off * off;
            max_abs = std::max(max_abs, std::fabs(off));
            samples++;
        }
    }

    Config cfg_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> gauss_;
    evContext ctx_{};
    struct source *src_ = nullptr;
    struct timespec start_{};
    double win_from_ = 1e300, win_to_ = 1e300;
};

} // namespace closedloop

#endif
