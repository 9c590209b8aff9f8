// horlo.quorum: the plug-in's entry point and the selector.  Each load
// installs the selector again; the selector keeps two votes per source in
// the source's clk_sel slot, set up at INIT, kept up with the registry at
// every TICK and freed at DEINIT.
#include "quorum.h"

#include <new>
#include <string>

namespace quorummod {

extern "C" {
struct vote_head votes;
}

namespace {

struct logh *lquorum;

void attach(struct source_link *l)
{
    if (!l->clk_sel)
        l->clk_sel = new (std::nothrow) clockselect{};
}

void detach(struct source_link *l)
{
    delete l->clk_sel;
    l->clk_sel = nullptr;
}

// The votes live in the per-source data: the list is dropped before any of
// it is freed and rebuilt by every count.
void setup()
{
    votes.first = nullptr;
    for (struct source_link *l = sources; l; l = l->next)
        attach(l);
}

void teardown()
{
    votes.first = nullptr;
    for (struct source_link *l = sources; l; l = l->next)
        detach(l);
}

// New sources get their data; a record released at the end of this tick
// gives its data back now, while it is still in the list.
void keep_up()
{
    votes.first = nullptr;
    for (struct source_link *l = sources; l; l = l->next) {
        if (l->src->flags & SRC_F_DELETED)
            detach(l);
        else
            attach(l);
    }
}

std::vector<struct ballot> collect()
{
    std::vector<struct ballot> ballots;
    for (struct source_link *l = sources; l; l = l->next) {
        struct ballot b;
        if (quorum_ballot(l, &b))
            ballots.push_back(b);
    }
    return ballots;
}

// Among the sources whose interval holds the agreed offset: the one already
// followed, else the best by state, then weight, then list order.
struct source *choose(const std::vector<struct ballot> &ballots, double offset,
                      struct source *cur)
{
    struct source *c = nullptr;
    for (const struct ballot &b : ballots) {
        if (!quorum_holds(b, offset))
            continue;
        struct source *s = b.sid;
        if (s == cur)
            return s;
        if (!c || s->state > c->state || (s->state == c->state && s->votes > c->votes))
            c = s;
    }
    return c;
}

// The weight of every source that counts, whether it votes this tick or not.
double total_weight()
{
    double total = 0;
    for (struct source_link *l = sources; l; l = l->next)
        if (quorum_counts(l->src))
            total += l->src->votes;
    return total;
}

// Without a majority of the total the followed source stays while it is
// with the majority of the sources that voted.
struct source *keep(const std::vector<struct ballot> &ballots, const struct tally &t, struct source *cur)
{
    if (!cur || !quorum_counts(cur) || !(t.best > t.cast / 2))
        return nullptr;
    for (const struct ballot &b : ballots)
        if (b.sid == cur && quorum_holds(b, t.offset))
            return cur;
    return nullptr;
}

void report(const struct tally &t, double total, bool majority, const std::vector<struct ballot> &ballots,
            const struct source *sel)
{
    if (!LogActive(lquorum))
        return;
    if (!majority) {
        if (sel)
            Log(lquorum, "quorum: no majority, best %g of %g votes, keeping %s", t.best, total, sel->name);
        else
            Log(lquorum, "quorum: no majority, best %g of %g votes", t.best, total);
        return;
    }
    if (!sel)
        return;
    std::string out;
    for (const struct ballot &b : ballots)
        if (!quorum_holds(b, t.offset))
            out += std::string(" ") + b.sid->name;
    Log(lquorum, "quorum: majority %g of %g votes at %.9f, selected %s, voted out:%s", t.best,
        total, t.offset, sel->name, out.empty() ? " none" : out.c_str());
}

struct source *tick(struct source *cur)
{
    keep_up();
    std::vector<struct ballot> ballots = collect();
    const struct tally t = quorum_count(&votes, ballots);
    const double total = total_weight();
    const bool majority = t.best > total / 2;
    struct source *sel = majority ? choose(ballots, t.offset, cur) : keep(ballots, t, cur);
    report(t, total, majority, ballots, sel);
    return sel;
}

} // namespace

extern "C" {

const char *init(evContext ctx)
{
    if (!lquorum)
        lquorum = LogNewHandle(Ldebug, "quorum");
    ClockSelect(ctx, quorum);
    return HORLO_MAGIC;
}

// Before the plug-in is closed: the daemon's own selector takes over again
// (the quorum's DEINIT frees its votes) and the log handle goes.
void fini(evContext ctx)
{
    ClockSelect(ctx, nullptr);
    LogDeleteHandle(lquorum);
    lquorum = nullptr;
}

struct source *quorum(evContext, struct source *cur, enum clk_sel_e action)
{
    switch (action) {
    case INIT:
        setup();
        return nullptr;
    case TICK:
        return tick(cur);
    case DEINIT:
        teardown();
        return nullptr;
    }
    return nullptr;
}

} // extern "C"

} // namespace quorummod
