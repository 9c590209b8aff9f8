// The kernel clock interface: the only code that steers or steps the system
// clock.  Frequencies go to the kernel's clock discipline in scaled ppm
// (2^-16 ppm); steps set CLOCK_REALTIME.  Both go through the platform seam.
#include "internal.h"
#include "platform.h"

#include <sys/timex.h>

#include <cmath>
#include <cstring>

extern "C" {
int clock_step = 0;
double clock_stepped = 0;
int pll_locked = 0;
struct logh *L_pll = nullptr;
double pll_frequency = 0;
}

namespace {

constexpr long MAX_FREQ_UNITS = 32768000; // 500 ppm
// Beyond this a step cannot be represented in a time_t; no real offset gets
// anywhere near it.
constexpr double MAX_STEP = 1e15;

// Rounding remainder of the frequencies written so far, in kernel units;
// it dithers frequencies finer than one unit over successive calls.
double acc = 0;

long next_freq_units(double f)
{
    acc += f * SCALED_PPM;
    double i = std::round(acc);  // halves away from zero
    if (i > double(MAX_FREQ_UNITS)) {
        i = double(MAX_FREQ_UNITS);
        acc = i;
    } else if (i < -double(MAX_FREQ_UNITS)) {
        i = -double(MAX_FREQ_UNITS);
        acc = i;
    }
    acc -= i;
    return long(i);
}

} // namespace

extern "C" {

void fini_pll(evContext)
{
    LogDeleteHandle(L_pll);
    L_pll = nullptr;
    acc = 0;
}

void init_pll(evContext) { L_pll = LogNewHandle(Ldebug, "pll"); }

void dump_timex(struct timex *tx)
{
    Log(L_pll,
        "modes %x status %x offset %ld freq %.3e maxerror %ld esterror %ld constant %ld "
        "prec %ld tol %ld",
        tx->modes, tx->status, (long)tx->offset, double(tx->freq) / SCALED_PPM,
        (long)tx->maxerror, (long)tx->esterror, (long)tx->constant, (long)tx->precision,
        (long)tx->tolerance);
}

void kern_freq(double f)
{
    if (!std::isnan(f))
        pll_frequency = f;
    if (Dopt)
        return;
    if (std::isnan(f)) {
        // Writing it would poison the accumulator for good; hold instead.
        Log(Lwarn, "kern_freq(): frequency is not a number, not written");
        return;
    }
    struct timex tx;
    memset(&tx, 0, sizeof tx);
    tx.modes = MOD_OFFSET | MOD_FREQUENCY | MOD_STATUS | MOD_NANO;
    tx.status = STA_PLL | leap_status();
    tx.offset = 0;
    tx.freq = next_freq_units(f);
    // Linux returns the clock state (TIME_OK, TIME_ERROR, leap states) on
    // success; only -1 is a failure.
    if (plat_ntp_adjtime(&tx) < 0)
        LogErr(Lwarn, "ntp_adjtime()");
    dump_timex(&tx);
}

void pllstep(double d)
{
    if (Dopt)
        return;
    Log(Linfo, "PLL step %.09f", -d);
    clock_step += 1;  // attempted steps count too

    double amount = std::fabs(d);
    if (!(amount < MAX_STEP)) {
        Log(Lwarn, "PLL step %.09f out of range, clock not set", -d);
        return;
    }
    struct timespec now;
    if (plat_clock_gettime(&now) != 0) {
        LogErr(Lwarn, "clock_gettime()");
        return;
    }
    const struct timespec by = evSecTime(amount);
    now = d > 0 ? evSubTime(now, by) : evAddTime(now, by);
    if (plat_clock_settime(&now) != 0)
        LogErr(Lwarn, "clock_settime()");
    else
        clock_stepped -= d;
}

void pll(double y) { kern_freq(pll_math(y)); }

void pllnone(void) { kern_freq(pll_poll()); }

} // extern "C"
