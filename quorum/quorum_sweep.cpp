// The count: every ballot's two votes sorted by offset and swept from low to
// high, adding a source's weight where its interval opens and taking it
// away where it closes.  The largest running weight marks the offset most
// sources agree on.
//
// A fraction-only source knows its offset modulo one second.  Among the
// offsets its phase allows it votes for the one nearest an anchor.  The
// count is taken with each full-UTC source's sample as the anchor, so that
// fraction-only sources can side with any of them, and with 0 and 0.5 s,
// so that fraction-only sources that agree on a phase near the wrap at half
// a second are not torn apart; the anchor that finds the largest weight
// wins, the first one on a tie.
#include "quorum.h"

#include <algorithm>
#include <cmath>

namespace quorummod {

namespace {

double placed(const struct ballot &b, double anchor)
{
    return b.fraction ? anchor + std::remainder(b.center - anchor, 1.0) : b.center;
}

void cast(const struct ballot &b, double anchor)
{
    const double c = placed(b, anchor);
    const double w = b.sid->votes;
    b.cs->vote[0] = {nullptr, nullptr, c - b.bound, w, b.sid};
    b.cs->vote[1] = {nullptr, nullptr, c + b.bound, -w, b.sid};
}

// Ascending offsets; where an interval closes at the offset another opens,
// the two touch and count as agreeing.
bool before(const struct vote *a, const struct vote *b)
{
    if (a->offset != b->offset)
        return a->offset < b->offset;
    return a->votes > 0 && b->votes < 0;
}

void link_sorted(struct vote_head *head, std::vector<struct vote *> &cast_votes)
{
    std::sort(cast_votes.begin(), cast_votes.end(), before);
    head->first = nullptr;
    struct vote **tail = &head->first;
    for (struct vote *v : cast_votes) {
        v->prev = tail;
        v->next = nullptr;
        *tail = v;
        tail = &v->next;
    }
}

struct tally sweep(const struct vote_head *head)
{
    struct tally t = {0, 0, 0};
    double running = 0;
    for (const struct vote *v = head->first; v; v = v->next) {
        running += v->votes;
        if (v->votes <= 0)
            continue;
        t.cast += v->votes;
        if (running > t.best) {
            t.best = running;
            // An opening edge is always followed by a closing one.
            t.offset = v->next ? (v->offset + v->next->offset) / 2 : v->offset;
        }
    }
    return t;
}

struct tally count_in_frame(struct vote_head *head, std::vector<struct ballot> &ballots,
                            double anchor)
{
    std::vector<struct vote *> cast_votes;
    for (const struct ballot &b : ballots) {
        cast(b, anchor);
        cast_votes.push_back(&b.cs->vote[0]);
        cast_votes.push_back(&b.cs->vote[1]);
    }
    link_sorted(head, cast_votes);
    return sweep(head);
}

} // namespace

struct tally quorum_count(struct vote_head *head, std::vector<struct ballot> &ballots)
{
    const bool any_fraction =
        std::any_of(ballots.begin(), ballots.end(), [](const struct ballot &b) { return b.fraction; });
    if (!any_fraction)
        return count_in_frame(head, ballots, 0);
    std::vector<double> anchors;
    for (const struct ballot &b : ballots)
        if (!b.fraction)
            anchors.push_back(b.center);
    anchors.push_back(0);
    anchors.push_back(0.5);

    double best_anchor = anchors.front();
    struct tally best = count_in_frame(head, ballots, best_anchor);
    for (size_t i = 1; i < anchors.size(); i++) {
        const struct tally t = count_in_frame(head, ballots, anchors[i]);
        if (t.best > best.best) {
            best = t;
            best_anchor = anchors[i];
        }
    }
    // Leave the votes of the winning frame behind.
    return count_in_frame(head, ballots, best_anchor);
}

bool quorum_holds(const struct ballot &b, double offset)
{
    return b.cs->vote[0].offset <= offset && offset <= b.cs->vote[1].offset;
}

} // namespace quorummod
