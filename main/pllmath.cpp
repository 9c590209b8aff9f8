// The software loop filter: an adaptive PLL of up to third order whose gain
// is tightened while the averaged phase error stays small and centred, and
// which restarts from its initial gain when it loses lock.
#include "internal.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
struct pll_state pll_state;
}

namespace {

constexpr const char *RRD_FILE = "pll";
constexpr const char *RRD_TEMPLATE = "st:a:b:c:y:z:wa:wamin:dl:zc:my:j:sdy";
constexpr const char *USAGE = "pllmath <var> <value>";

constexpr double MAX_FREQ = 0.000128;  // bound of the loop's own frequency correction
constexpr double WAMIN_LIMIT = 0.0001;
// The kernel's range: the base never asks for more.
constexpr double MAX_BASE = 0.0005;
// Tightening steps by which a warm start resumes wider than the saved gain.
constexpr int RESUME_WIDER = 5;

// Beside the record, which is sent as it is: the frequency the loop works
// around, and the window over which acquisition measures the oscillator.
struct base_state {
    double base = 0;      // s/s, added to every frequency the loop hands out
    double y0 = 0;        // phase error at the start of the window
    double applied = 0;   // sum of the frequencies applied since then
    int n = 0;            // samples in the window
    double given = 0;     // the frequency handed out with the latest sample
    // Stage data to resume at once acquisition has caught the phase.
    bool resume = false;
    struct pll_resume saved {};
};

base_state fb;

void publish(const struct pll_state &s)
{
    record("PLL", 0, &s, int(sizeof s));
    rrrdupdate(RRD_FILE, RRD_TEMPLATE, "N:%d:%e:%e:%e:%e:%e:%e:%e:%d:%d:%e:%d:%e",
               s.st, s.a, s.b, s.c, s.y, s.z, s.wa, s.wamin, s.dl, s.zc, s.my, s.j, s.sdy);
    Log(L_pll,
        "ST %d a %e b %e c %e y %e z %e wa %e wamin %e dl %d zc %d my %e j %d sdy %f\n",
        s.st, s.a, s.b, s.c, s.y, s.z, s.wa, s.wamin, s.dl, s.zc, s.my, s.j, s.sdy);
}

// Sets the base, within what the kernel takes; false if it had to be cut.
bool set_base(double base)
{
    const bool fits = std::fabs(base) <= MAX_BASE;
    fb.base = fits ? base : std::copysign(MAX_BASE, base);
    return fits;
}

bool started = false; // the command is registered

void open_window(const struct pll_state &s)
{
    fb.y0 = s.y;
    fb.applied = 0;
    fb.n = 0;
}

// The loop's integrated frequency may not pass its bound: beyond it, the
// frequency moves into the base, and the loop goes on around it.  What the
// kernel could not take stays with the loop, at its bound.
void bound_frequency(struct pll_state &s)
{
    if (!(std::fabs(s.b) > MAX_FREQ))
        return;
    const double want = fb.base + s.b;
    set_base(want);
    s.b = want - fb.base;
    if (std::fabs(s.b) > MAX_FREQ)
        s.b = std::copysign(MAX_FREQ, s.b);
    Log(L_pll, "frequency base %.3e", fb.base);
}

// What the kernel applied of a frequency handed out.
double applied(double f) { return std::fmax(-MAX_BASE, std::fmin(MAX_BASE, f)); }

// The oscillator's frequency error over the window, s/s: the phase error
// moved by what the oscillator and the applied frequencies did.
double oscillator_estimate(const struct pll_state &s)
{
    return -((s.y - fb.y0) + fb.applied) / fb.n;
}

// Acquisition stays in the first order while the phase error is beyond what
// the frequency bound can explain; for an oscillator further off than that
// the measured frequency moves into the base, and the phase error left is
// pulled in by the first order.
void acquire_beyond_bound(struct pll_state &s)
{
    constexpr int WINDOW = 10;
    if (s.st != 1 || fb.n < WINDOW)
        return;
    const double want = -oscillator_estimate(s);  // the correction that cancels it
    if (!(std::fabs(want - fb.base) > MAX_FREQ))
        return;
    set_base(want);
    Log(L_pll, "frequency base %.3e", fb.base);
    open_window(s);
}

void restart(struct pll_state &s)
{
    // What the loop had learned stays: it goes on around it.
    set_base(fb.base + s.b);
    s.mj = s.mj0;
    s.dl = trunc_int(s.dl0);
    s.wa = s.wa0;
    s.j = 0;
    s.b = s.c = 0;
    s.my = s.ly = s.lmy = 0;
    s.dy = 0;
    s.say = s.sdy = 0;
    s.zc = 0;
    s.st = 1;
}

void average(struct pll_state &s)
{
    if (s.j < s.mj)
        s.j += 1;
    // An initial averaging factor below one leaves j at 0; average as with 1
    // rather than divide by zero.
    double n = s.j > 0 ? double(s.j) : 1.0;
    s.my += (s.y - s.my) / n;
    if (s.lmy * s.my < 0)
        s.zc = 0;
    else if (s.zc < INT_MAX)
        s.zc += 1;
    s.lmy = s.my;
    s.ddy = s.dy;
    s.dy = s.y - s.ly;
    s.sdy += (std::fabs(s.dy) - s.sdy) / n;
    s.ay = std::fabs(s.dy - s.ddy);
    s.say += (s.ay - s.say) / n;
    s.ly = s.y;
}

void integrate(struct pll_state &s)
{
    s.a = s.y * s.wa;
    if (s.st > 2)
        s.b += std::pow(s.wa, s.be) * s.y;
    if (s.st > 4) {
        s.b += s.c;
        s.c += std::pow(s.wa, s.ce) * s.y;
    }
    s.z = s.a + s.b;
}

// An oscillator whose frequency wanders takes the averaged error out of the
// noise once the gain is tighter than the wander allows.  The frequency the
// loop has learned still holds, so instead of a restart the gain goes back
// one step and stays at least there: the loop's tolerance is what the
// error's statistics showed it must be.  Only a loop already at its initial
// gain restarts.
bool widen(struct pll_state &s)
{
    constexpr double OUT_OF_NOISE = 3;  // averaged error in units of the sample noise
    const double wa = s.wa / 0.8;
    if (!(std::fabs(s.my) > OUT_OF_NOISE * s.sdy) || !(wa < s.wa0))
        return false;
    s.wa = wa;
    s.wamin = wa;
    s.mj = std::fmax(s.mj * 0.8, s.mj0);
    s.dl = trunc_int(s.mj);
    Log(L_pll, "gain widened to %e", s.wa);
    return true;
}

// True when the loop has lost lock; the next sample restarts it.
bool unlocked(struct pll_state &s)
{
    if (s.st <= 3)
        return false;
    if (!(s.zc > 200 / s.wa || std::fabs(s.my) > 20 * s.sdy))
        return false;
    s.wamin = s.wa / 0.8;
    if (s.wamin > WAMIN_LIMIT) {
        s.wamin = WAMIN_LIMIT;
        Log(Lwarn, "wamin > 1e-4 is bad news, clamping.\n");
    }
    s.st = 0;
    return true;
}

void tighten(struct pll_state &s)
{
    if (!(std::fabs(s.my) < 0.1 * s.say && s.zc <= 9)) {
        widen(s);
        return;  // dl stays negative: the test repeats with the next sample
    }
    if (s.wa > s.wamin) {
        s.wa *= 0.9;
        s.mj /= 0.9;
    }
    s.dl = trunc_int(s.mj);
    if (s.st > 4)
        s.dl = trunc_int(s.dl * s.t3);
}

// Once acquisition has caught the phase, a loop started warm goes on at the
// gain and stage it had reached before; its noise measures are fresh.
bool resume_stage(struct pll_state &s)
{
    if (!fb.resume)
        return false;
    if (!(std::fabs(s.my) < s.sdy && std::fabs(s.y) < 3 * s.sdy))
        return false;  // the phase is not caught yet: asked again at the next decision
    fb.resume = false;
    const struct pll_resume &r = fb.saved;
    if (r.st < 4 || !(r.wa / std::pow(0.9, RESUME_WIDER) < s.wa))
        return false;
    // The saved frequency is known far better than what acquisition has
    // integrated meanwhile, which is mostly the phase it pulled in.
    s.b = 0;
    // A few tightening steps wider than it stood: the phase and the noise
    // measures are fresh, and the loop tightens again from there.
    const double wider = std::pow(0.9, RESUME_WIDER);
    s.wa = r.wa / wider;
    s.mj = std::fmax(s.mj, r.mj * wider);
    s.wamin = r.wamin;
    s.dl = trunc_int(s.mj);
    if (r.st >= 5) {
        s.st = 5;
        s.c = r.c;
        s.dl = trunc_int(s.dl * s.t3);
    }
    Log(L_pll, "resumed at stage %d, wa %e", s.st, s.wa);
    return true;
}

void decide(struct pll_state &s)
{
    switch (s.st) {
    case 1:
        if (std::fabs(s.y) < s.sdy + MAX_FREQ / s.wa) {
            s.st = 2;
            s.dl = trunc_int(s.mj);
        } else {
            acquire_beyond_bound(s);
        }
        break;
    case 2:
        s.st = 3;
        s.dl = trunc_int(s.mj);
        break;
    case 3:
        if (std::fabs(s.my) < 0.5 * s.say && s.zc <= 9) {
            s.st = 4;
            s.dl = trunc_int(s.mj);
        }
        break;
    case 4:
        if (resume_stage(s))
            break;
        [[fallthrough]];
    case 5:
        if (s.st == 4 && s.wa < s.go3)
            s.st = 5;
        tighten(s);
        break;
    default:
        break;
    }
}

// ---- the pllmath command ----

void show(FILE *f, const struct pll_state &s)
{
    fprintf(f, "st\t%11d*\tPLL state\n", s.st);
    fprintf(f, "a\t%11.4e\t1. order correction\n", s.a);
    fprintf(f, "b\t%11.4e\t2. order correction\n", s.b);
    fprintf(f, "c\t%11.4e\t3. order correction\n", s.c);
    fprintf(f, "z\t%11.4e\tTotal correction\n", s.z);
    fprintf(f, "wa\t%11.4e\t1. order ratio\n", s.wa);
    fprintf(f, "wb\t%11.4e\t2. order ratio\n", std::pow(s.wa, s.be));
    fprintf(f, "wc\t%11.4e\t3. order ratio\n", std::pow(s.wa, s.ce));
    fprintf(f, "j\t%11d\tAveraging factor\n", s.j);
    fprintf(f, "mj\t%11.0f\tMax averaging factor\n", s.mj);
    fprintf(f, "dl\t%11d\tDelay timer\n", s.dl);
    fprintf(f, "zc\t%11d\tZero Cross timer\n", s.zc);
    fprintf(f, "y\t%11.4e\tPhase error measurement\n", s.y);
    fprintf(f, "ly\t%11.4e\tLast y\n", s.ly);
    fprintf(f, "my\t%11.4e\tAveraged y\n", s.my);
    fprintf(f, "lmy\t%11.4e\tLast my\n", s.lmy);
    fprintf(f, "dy\t%11.4e\tTwo-sample y difference\n", s.dy);
    fprintf(f, "ddy\t%11.4e\tPrevious dy\n", s.ddy);
    fprintf(f, "sdy\t%11.4e\tAverage magnitude of dy\n", s.sdy);
    fprintf(f, "ay\t%11.4e\tAvar sigma=1\n", s.ay);
    fprintf(f, "say\t%11.4e\tAveraged ay\n", s.say);
    fprintf(f, "mj0\t%11.4e*\tInitial mj\n", s.mj0);
    fprintf(f, "dl0\t%11.4e*\tInitial dl\n", s.dl0);
    fprintf(f, "wa0\t%11.4e*\tInitial wa\n", s.wa0);
    fprintf(f, "wamin\t%10.4e*\tlimit 1. order ratio\n", s.wamin);
    fprintf(f, "be\t%11.4e*\t2. order exponent\n", s.be);
    fprintf(f, "ce\t%11.4e*\t3. order exponent\n", s.ce);
    fprintf(f, "go3\t%11.4e*\twa threshold for 3. order\n", s.go3);
    fprintf(f, "t3\t%11.4e*\tdl expansion in 3. order mode\n", s.t3);
}

// Stores one tuning value; false for a name that cannot be set this way.
bool set_var(struct pll_state &s, const char *name, double v)
{
    struct Setter {
        const char *name;
        void (*set)(struct pll_state &, double);
    };
    static constexpr Setter setters[] = {
        {"be", [](struct pll_state &p, double x) { p.be = x; }},
        {"ce", [](struct pll_state &p, double x) { p.ce = x; }},
        {"mj0", [](struct pll_state &p, double x) { p.mj0 = x; }},
        {"dl0", [](struct pll_state &p, double x) { p.dl0 = x; }},
        {"go3", [](struct pll_state &p, double x) { p.go3 = x; }},
        {"t3", [](struct pll_state &p, double x) { p.t3 = x; }},
        {"wamin", [](struct pll_state &p, double x) { p.wamin = x; }},
    };
    for (const Setter &st : setters) {
        if (strcmp(st.name, name) == 0) {
            st.set(s, v);
            return true;
        }
    }
    // The state can only be forced back to a restart, never into a stage.
    if (strcmp(name, "st") == 0 && v == 0) {
        s.st = 0;
        return true;
    }
    return false;
}

int usage(FILE *f)
{
    ConfigHelp(f, USAGE);
    return 1;
}

} // namespace

extern "C" {

double pll_math(double y)
{
    struct pll_state &s = pll_state;
    s.y = -y;
    publish(s);
    fb.applied += applied(fb.given);
    fb.n++;
    bound_frequency(s);
    if (s.st == 0) {
        restart(s);
        open_window(s);
    }
    if (s.dl > INT_MIN)  // operator-set t3 or mj0 may have driven it to the limit
        s.dl -= 1;
    average(s);
    integrate(s);
    if (!unlocked(s) && s.dl < 0)
        decide(s);
    fb.given = fb.base + s.z;
    return fb.given;
}

double pll_poll(void)
{
    struct pll_state &s = pll_state;
    rrrdupdate(RRD_FILE, RRD_TEMPLATE, "N:%d:U:%e:%e:U:U:U:U:U:U:U:U:U", s.st, s.b, s.c);
    // While holding, the drift keeps being extrapolated.
    if (s.st > 4)
        s.b += s.c;
    fb.applied += applied(fb.given);
    fb.n++;
    fb.given = fb.base + s.b;
    return fb.given;
}

double pll_base(void) { return fb.base; }

void pll_warm_start(double freq, const struct pll_resume *r)
{
    set_base(freq);
    fb.resume = r != nullptr;
    if (r)
        fb.saved = *r;
}

void pll_resume_data(struct pll_resume *r)
{
    const struct pll_state &s = pll_state;
    r->st = s.st;
    r->wa = s.wa;
    r->mj = s.mj;
    r->c = s.c;
    r->wamin = s.wamin;
}

void pll_reset(void)
{
    Log(L_pll, "Explicit PLL reset");
    pll_state.st = 0;
}

int pllmath_cfg(evContext, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_SHOW) {
        show(f, pll_state);
        return 0;
    }
    if ((flag & CFG_HELP) || !tok[0])
        return usage(f);
    for (; tok[0]; tok += 2) {
        if (!tok[1])
            return usage(f);
        double v = strtod(tok[1], nullptr);
        // NaN passes every comparison of the loop as false and would leave
        // it "locked" on nothing; an infinity is no gain or bound either.
        if (!std::isfinite(v)) {
            fprintf(f, "pllmath: %s: \"%s\" is not a finite number\n", tok[0], tok[1]);
            return -1;
        }
        fprintf(f, "<%s> <%s> %f\n", tok[0], tok[1], v);
        if (!set_var(pll_state, tok[0], v))
            return usage(f);
    }
    return 0;
}

void init_pllmath(evContext)
{
    started = true;
    memset(&pll_state, 0, sizeof pll_state);
    fb = base_state{};
    pll_state.mj0 = 8;
    pll_state.dl0 = 10;
    pll_state.wa0 = 0.1;
    pll_state.be = 2;
    pll_state.ce = 4;
    pll_state.go3 = 0.001;
    pll_state.t3 = 4;
    ConfigAdd(nullptr, "pllmath", pllmath_cfg, "PLL mathematics");
}

void fini_pllmath(evContext)
{
    if (started)
        ConfigDel(nullptr, "pllmath");
    started = false;
    memset(&pll_state, 0, sizeof pll_state);
    fb = base_state{};
}

} // extern "C"
