// Who votes, and for which interval: a source that is not lost, has weight,
// knows UTC or the phase within the second and has a valid newest sample.
#include "quorum.h"

#include <cmath>

namespace quorummod {

namespace {

// The registry's Allan deviation is a stand-in 1.0 unless the timeline had
// more than two samples and three consecutive valid slots among its newest
// seven; a stand-in says nothing about the source.
bool adev_known(const struct timeline &t)
{
    if (t.n <= 2)
        return false;
    for (int k = 0; k < 5; k++)
        if (t.v[k] && t.v[k + 1] && t.v[k + 2])
            return true;
    return false;
}

// How far the source may have wandered since its newest sample: the Allan
// deviation at averaging time tau, times tau.
double wander(const struct source *s)
{
    const struct timeline &t = s->t[s->hist0];
    return adev_known(t) ? t.a * std::ldexp(1.0, s->hist0) : 0;
}

bool votes_now(const struct source *s)
{
    if (SourceLost(s) || !(s->votes > 0) || !std::isfinite(s->votes))
        return false;
    if (s->state != SRC_UTC && s->state != SRC_FRACTION)
        return false;
    return s->hist0 >= 0 && s->hist0 < NTIMELINE && s->t[s->hist0].v[0] == 1;
}

} // namespace

bool quorum_ballot(struct source_link *l, struct ballot *b)
{
    struct source *s = l->src;
    if (!l->clk_sel || !votes_now(s))
        return false;
    const double center = s->t[s->hist0].d[0];
    const double bound = std::fmax(QUORUM_FLOOR, s->dispersion + s->delay / 2 + wander(s));
    if (!std::isfinite(center) || !std::isfinite(bound))
        return false;
    *b = {s, l->clk_sel, center, bound, s->state == SRC_FRACTION};
    return true;
}

} // namespace quorummod
