// Who counts, who votes, and for which interval.  A source that is not
// lost, has weight and knows UTC or the phase within the second counts in
// the total; it votes with its newest valid sample, between samples too,
// the interval widened by how far the clock may have run since.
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

// How far the clock may have run from the source since a sample `age`
// seconds old: by the source's own deviation, at least by the bound.
double drift_since(const struct source *s, double age)
{
    const struct timeline &t = s->t[s->hist0];
    double freq = adev_known(t) && std::isfinite(t.a) ? std::fmax(t.a, QUORUM_FREQ_BOUND) : QUORUM_FREQ_BOUND;
    return freq * age;
}

// The newest valid slot of the source's history, or -1.
int newest_valid(const struct timeline &t)
{
    for (int k = 0; k < TIMELINE_SLOTS; k++)
        if (t.v[k] == 1)
            return k;
    return -1;
}

} // namespace

bool quorum_counts(const struct source *s)
{
    if (SourceLost(s) || !(s->votes > 0) || !std::isfinite(s->votes))
        return false;
    if (s->state != SRC_UTC && s->state != SRC_FRACTION)
        return false;
    return s->hist0 >= 0 && s->hist0 < NTIMELINE;
}

bool quorum_ballot(struct source_link *l, struct ballot *b)
{
    struct source *s = l->src;
    if (!l->clk_sel || !quorum_counts(s))
        return false;
    // The newest sample: in the source's own history, or beyond its eight
    // slots in the longer ones, which keep a sample per longer span.
    int i = s->hist0, k = -1;
    for (; i < NTIMELINE && (k = newest_valid(s->t[i])) < 0; i++) {
    }
    if (k < 0)
        return false;
    // The slot's place in its history, or the ticks since the source was
    // last heard, whichever says older.
    const double age = std::fmax(static_cast<double>(s->los), std::ldexp(static_cast<double>(k), i));
    const double center = s->t[i].d[k];
    const double bound = std::fmax(QUORUM_FLOOR, s->dispersion + s->delay / 2 + wander(s)) + drift_since(s, age);
    if (!std::isfinite(center) || !std::isfinite(bound))
        return false;
    *b = {s, l->clk_sel, center, bound, s->state == SRC_FRACTION};
    return true;
}

} // namespace quorummod
