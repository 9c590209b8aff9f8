// horlo.quorum: a clock selector that follows only a source whose
// measurement agrees with more than half of the weight of all sources.
//
// Every usable source casts two votes each tick, the edges of the interval
// in which it puts the offset of the system clock: its newest sample plus
// and minus a bound of its own dispersion, half its delay and the drift its
// Allan deviation allows.  The offset covered by the largest weight wins if
// that weight is a majority; the source to follow is one whose interval
// holds it.
#ifndef HORLO_QUORUM_H
#define HORLO_QUORUM_H

#include <vector>

#include "horlo.h"

namespace quorummod {

// One vote: an edge of a source's interval.  `votes` is the source's weight,
// positive on the lower edge, where its interval opens, and negative on the
// upper edge, where it closes.
struct vote {
    struct vote *next;
    struct vote **prev; // the next link that points here
    double offset;      // seconds
    double votes;
    struct source *sid;
};

struct vote_head {
    struct vote *first;
};

} // namespace quorummod

// The selector's data for one source, hung off its clk_sel slot (a type of
// the module interface, so outside the module's namespace).
struct clockselect {
    struct quorummod::vote vote[2]; // lower and upper edge
};

namespace quorummod {

extern "C" {
// The votes of the latest tick, in ascending order of offset.
extern struct vote_head votes HORLO_EXPORT;
HORLO_EXPORT const char *init(evContext ctx);
HORLO_EXPORT void fini(evContext ctx);
HORLO_EXPORT struct source *quorum(evContext ctx, struct source *cur, enum clk_sel_e action);
}

// Smallest half-width of an interval, seconds: a source that states no
// dispersion or delay still claims no better than this.
constexpr double QUORUM_FLOOR = 1e-3;

// Frequency error of the clock against a source, s/s, that an interval is
// widened by for the age of its sample, unless the source's deviation
// says more.
constexpr double QUORUM_FREQ_BOUND = 1e-5;

// One voting source of the current tick.
struct ballot {
    struct source *sid;
    struct clockselect *cs;
    double center; // newest sample, seconds
    double bound;  // half-width of the interval, seconds
    bool fraction; // knows the phase within the second only
};

// quorum_ballot.cpp
// Whether the source counts in the total this tick.
bool quorum_counts(const struct source *s);
// The ballot of a source, or false if it does not vote this tick.
bool quorum_ballot(struct source_link *l, struct ballot *b);

// quorum_sweep.cpp
struct tally {
    double cast;   // weight of all votes
    double best;   // largest weight behind one offset
    double offset; // that offset, seconds
};
// Casts the ballots' votes into `head`, sorted, and finds the offset
// supported by the largest weight.
struct tally quorum_count(struct vote_head *head, std::vector<struct ballot> &ballots);
// Whether the interval a ballot voted for holds `offset`.
bool quorum_holds(const struct ballot &b, double offset);

} // namespace quorummod

#endif
