// When the clock state machine may step the clock instead of slewing it: only
// beyond a threshold, only in the first updates after start if the operator
// limits it so, and never by more than a plausibility bound once a full-UTC
// source has set the time (a receiver replaying dates of a past GPS week
// epoch must not throw a set clock back by years).
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double DEFAULT_THRESHOLD = 0.01;
constexpr double DEFAULT_BOUND = 1000;
constexpr long NO_LIMIT = -1;
constexpr const char *USAGE = "makestep $threshold [$limit] | makestep bound $seconds";

struct step_policy {
    double threshold = DEFAULT_THRESHOLD; // step only when the offset is beyond this
    long limit = NO_LIMIT;                // ... and only in this many first updates
    double bound = DEFAULT_BOUND;         // later steps beyond this are refused
    long updates = 0;                     // samples the state machine used since start
    bool time_set = false;                // a full-UTC source has stepped the clock
    bool slew_told = false;               // the refusal of this episode was logged
    bool bound_told = false;
};

step_policy policy;
bool started = false; // the command is registered

bool parse_real(const char *text, double *v)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    *v = strtod(text, &end);
    return *end == '\0' && errno == 0 && std::isfinite(*v);
}

bool parse_count(const char *text, long *v)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    *v = strtol(text, &end, 10);
    return *end == '\0' && errno == 0 && *v <= INT_MAX;
}

void show(FILE *f)
{
    fprintf(f, "makestep threshold %g s, ", policy.threshold);
    if (policy.limit == NO_LIMIT)
        fprintf(f, "in every update");
    else
        fprintf(f, "in the first %ld updates", policy.limit);
    fprintf(f, ", bound %g s (%ld updates so far)\n", policy.bound, policy.updates);
}

int set_bound(FILE *f, char **tok)
{
    double v;
    if (!parse_real(tok[0], &v) || v <= 0 || tok[1]) {
        fprintf(f, "makestep bound: want one number of seconds above 0\n");
        return -1;
    }
    policy.bound = v;
    return 0;
}

int makestep_cmd(evContext, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, USAGE);
        return 0;
    }
    if (flag & CFG_SHOW) {
        show(f);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        policy.threshold = DEFAULT_THRESHOLD;
        policy.limit = NO_LIMIT;
        policy.bound = DEFAULT_BOUND;
        return 0;
    }
    if (!tok[0]) {
        ConfigHelp(f, USAGE);
        return -1;
    }
    if (strcmp(tok[0], "bound") == 0)
        return set_bound(f, tok + 1);
    double threshold;
    long limit = NO_LIMIT;
    if (!parse_real(tok[0], &threshold) || threshold < 0) {
        fprintf(f, "makestep: threshold \"%s\" is not a number of seconds of at least 0\n", tok[0]);
        return -1;
    }
    if (tok[1] && (!parse_count(tok[1], &limit) || tok[2])) {
        fprintf(f, "makestep: limit \"%s\" is not a count of updates\n", tok[1]);
        return -1;
    }
    policy.threshold = threshold;
    policy.limit = limit;
    return 0;
}

bool within_limit() { return policy.limit == NO_LIMIT || policy.updates <= policy.limit; }

} // namespace

extern "C" {

void pllstep_update(void)
{
    if (policy.updates < LONG_MAX)
        policy.updates++;
}

enum step_verdict pllstep_decide(const struct source *src, double y)
{
    pllstep_update();
    if (!(std::fabs(y) > policy.threshold)) {
        policy.slew_told = policy.bound_told = false;
        return STEP_NONE;
    }
    if (policy.time_set && std::fabs(y) > policy.bound) {
        if (!policy.bound_told)
            Log(Lwarn, "%s: offset %.6f s beyond the step bound of %g s, step refused",
                src ? src->name : "?", y, policy.bound);
        policy.bound_told = true;
        return STEP_REFUSED;
    }
    policy.bound_told = false;
    if (!within_limit()) {
        if (!policy.slew_told)
            Log(Lwarn, "clock step of %.6f s refused after the first %ld updates, slewing",
                -y, policy.limit);
        policy.slew_told = true;
        return STEP_SLEW;
    }
    policy.slew_told = false;
    // A phase step within the second does not set the time; a dry run
    // sets nothing.
    if (src && src->state == SRC_UTC && !Dopt)
        policy.time_set = true;
    return STEP_DO;
}

void init_pllstep(evContext)
{
    started = true;
    policy = step_policy{};
    ConfigAdd(nullptr, "makestep", makestep_cmd, "when to step the clock");
}

void fini_pllstep(evContext)
{
    if (started)
        ConfigDel(nullptr, "makestep");
    started = false;
    policy = step_policy{};
}

} // extern "C"
