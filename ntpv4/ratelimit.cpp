// Rate limiting of clients, off unless switched on (many clients behind one
// address must not be cut off by surprise): a token bucket per client,
// kept in its partner entry, so it costs no lookup of its own; a client
// beyond its rate gets an occasional kiss-o'-death RATE and otherwise
// nothing.  A flood of forged addresses only recycles the least recently
// heard-from entries, as it did before, and a client that comes back after
// losing its entry starts with a full bucket.
//
//   ntpv4 $instance ratelimit [interval $seconds] [burst $requests]
//   no ntpv4 $instance ratelimit
#include "ntpv4.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

namespace ntpv4 {

namespace {

constexpr const char USAGE[] = "[no] ntpv4 $instance ratelimit [interval $seconds] [burst $requests]";
constexpr double MAX_INTERVAL = 86400;
constexpr long MAX_BURST = 1 << 20;

bool number(const char *s, double lo, double hi, double *v)
{
    char *end;
    errno = 0;
    double d = strtod(s, &end);
    if (end == s || *end != '\0' || errno != 0 || !std::isfinite(d) || d < lo || d > hi)
        return false;
    *v = d;
    return true;
}

} // namespace

bool rate_allows(const struct instance *inp, struct partner_link *l, double now)
{
    if (!inp || !inp->ratelimit)
        return true;
    double burst = inp->rate_burst;
    if (l->tokens_at == 0 || now < l->tokens_at) {
        l->tokens = burst; // a new client, or the clock went back
    } else {
        l->tokens = std::min(burst, l->tokens + (now - l->tokens_at) / inp->rate_interval);
    }
    l->tokens_at = now;
    if (l->tokens >= 1) {
        l->tokens -= 1;
        return true;
    }
    l->limited++;
    return false;
}

int ntpv4_ratelimit(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *inp = static_cast<struct instance *>(priv);
    if (flag & CFG_HELP) {
        ConfigHelp(f, USAGE);
        return 0;
    }
    if (flag & CFG_NEGATE) {
        inp->ratelimit = false;
        return 0;
    }
    double interval = DEFAULT_RATE_INTERVAL, burst = DEFAULT_RATE_BURST;
    for (; tok[0]; tok += 2) {
        bool ok;
        if (strcmp(tok[0], "interval") == 0)
            ok = tok[1] && number(tok[1], 1e-3, MAX_INTERVAL, &interval);
        else if (strcmp(tok[0], "burst") == 0)
            ok = tok[1] && number(tok[1], 1, MAX_BURST, &burst) && burst == std::floor(burst);
        else
            ok = false;
        if (!ok) {
            fprintf(f, "ratelimit: interval $seconds (0.001 to 86400) and burst $requests (1 to %ld) expected\n",
                    MAX_BURST);
            return -1; // nothing changed
        }
    }
    inp->ratelimit = true;
    inp->rate_interval = interval;
    inp->rate_burst = static_cast<int>(burst);
    return 0;
}

} // namespace ntpv4
