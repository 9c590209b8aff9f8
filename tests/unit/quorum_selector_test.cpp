// The quorum selector of horlo.quorum, loaded as the daemon loads it, fed
// through the source registry and asked at each tick whom to follow.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "../../main/internal.h"
#include "../../quorum/quorum.h"

using namespace quorummod;

namespace {

struct Plugin {
    ref_init_t *init = nullptr;
    ref_fini_t *fini = nullptr;
    clk_sel_t *select = nullptr;
    struct vote_head *votes = nullptr;
};

Plugin open_plugin()
{
    Plugin p;
    void *h = dlopen(HORLO_QUORUM_PATH, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(h, nullptr) << dlerror();
    if (!h)
        return p;
    p.init = reinterpret_cast<ref_init_t *>(dlsym(h, "init"));
    p.fini = reinterpret_cast<ref_fini_t *>(dlsym(h, "fini"));
    p.select = reinterpret_cast<clk_sel_t *>(dlsym(h, "quorum"));
    p.votes = static_cast<struct vote_head *>(dlsym(h, "votes"));
    return p;
}

struct logh *child(struct logh *parent, const char *name)
{
    for (struct logh *h = parent ? parent->list : nullptr; h; h = h->next)
        if (std::strcmp(h->name, name) == 0)
            return h;
    return nullptr;
}

struct ts stamp()
{
    struct ts t{};
    t.fmt = TS_BINTIME;
    t.ts.bt.sec = 1000;
    return t;
}

class QuorumSelector : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            once = true;
            plugin = open_plugin();
        }
    }
    void SetUp() override
    {
        ASSERT_NE(plugin.init, nullptr);
        ASSERT_NE(plugin.fini, nullptr);
        ASSERT_NE(plugin.select, nullptr);
        ASSERT_NE(plugin.votes, nullptr);
        init_config(evContext{});
        init_log(evContext{});
        Lsource = LogNewHandle(Ldebug, "source");
        Lsource->flags = 0;
        states_.clear();
        ASSERT_STREQ(plugin.init(evContext{}), HORLO_MAGIC);
    }
    void TearDown() override
    {
        plugin.fini(evContext{});
        fini_subsystems(evContext{});
    }

    static struct source *add(const char *name, double votes, enum src_state_e st = SRC_UTC)
    {
        struct source *s = SourceAdd("%s", name);
        SourceParam(s, SRC_VOTES, votes);
        states_[s] = st;
        return s;
    }
    static void measure(struct source *s, double delta)
    {
        struct ts t = stamp();
        SourceDelta(s, &t, delta, states_.at(s));
    }
    // One tick of the registry with the selector in the middle, as the
    // selection tick runs it.
    // `stepped`: the clock was stepped in this tick, the histories emptied.
    struct source *tick(struct source *cur, int stepped = 0)
    {
        for (struct source_link *l = sources; l; l = l->next)
            timer_kick(l->src);
        source_mark_deleted_lost();
        struct source *sel = plugin.select(evContext{}, cur, TICK);
        if (sel) {
            EXPECT_FALSE(SourceLost(sel)) << sel->name;
        }
        source_housekeeping(stepped);
        return sel;
    }
    static std::vector<std::string> vote_list()
    {
        std::vector<std::string> out;
        for (struct vote *v = plugin.votes->first; v; v = v->next) {
            char buf[80];
            snprintf(buf, sizeof buf, "%s %+.6f %+g", v->sid->name, v->offset, v->votes);
            out.push_back(buf);
        }
        return out;
    }

    static Plugin plugin;
    // The state each source reports its measurements in.
    static std::map<struct source *, enum src_state_e> states_;
};

Plugin QuorumSelector::plugin;
std::map<struct source *, enum src_state_e> QuorumSelector::states_;

// Three sources with equal weight, one of them a second off, in every place
// of the list and already followed or not: the two that agree carry the
// quorum and the odd one is never chosen, however the others jitter.
TEST_F(QuorumSelector, ThreeSourcesOneASecondOffTheOddOneIsNeverSelected)
{
    for (int odd = 0; odd < 3; odd++) {
        for (bool follow_odd : {false, true}) {
            SCOPED_TRACE("odd one at " + std::to_string(odd) + (follow_odd ? ", followed" : ""));
            TearDown();
            SetUp();
            struct source *s[3] = {add("a", 1), add("b", 1), add("c", 1)};
            struct source *cur = follow_odd ? s[odd] : nullptr;
            for (int t = 0; t < 40; t++) {
                for (int i = 0; i < 3; i++) {
                    const double jitter = 1e-4 * std::sin(t * 1.7 + i);
                    measure(s[i], (i == odd ? 1.0 : 0.002) + jitter);
                }
                struct source *sel = tick(cur);
                ASSERT_NE(sel, nullptr) << "tick " << t;
                ASSERT_NE(sel, s[odd]) << "tick " << t;
                cur = sel;
            }
        }
    }
}

// More weight behind the odd one than behind either good source still
// loses to the two together; as much as the two together leaves no
// majority for anyone, and more makes it the majority on its own.
TEST_F(QuorumSelector, WeightDecidesTheMajority)
{
    struct Case {
        double odd_votes;
        const char *chosen;
    };
    for (Case c : {Case{1.5, "a"}, Case{1.99, "a"}, Case{2.0, nullptr}, Case{2.01, "odd"}}) {
        SCOPED_TRACE(c.odd_votes);
        TearDown();
        SetUp();
        struct source *odd = add("odd", c.odd_votes);
        struct source *a = add("a", 1), *b = add("b", 1);
        measure(odd, -1.0);
        measure(a, 0.0003);
        measure(b, -0.0002);
        struct source *sel = tick(nullptr);
        // Equal state and weight: the first in the list.
        EXPECT_STREQ(sel ? sel->name : nullptr, c.chosen);
    }
}

TEST_F(QuorumSelector, TwoAgainstTwoHasNoQuorum)
{
    struct source *s[4] = {add("a", 1), add("b", 1), add("c", 1), add("d", 1)};
    for (int t = 0; t < 5; t++) {
        measure(s[0], 0.0);
        measure(s[1], 0.0005);
        measure(s[2], 0.5);
        measure(s[3], 0.5004);
        EXPECT_EQ(tick(t ? s[0] : nullptr), nullptr);
    }
    // The eight votes of the last tick, in ascending order, each interval
    // the sample plus and minus the 1 ms floor.
    EXPECT_EQ(vote_list(), (std::vector<std::string>{
                               "a -0.001000 +1", "b -0.000500 +1", "a +0.001000 -1",
                               "b +0.001500 -1", "c +0.499000 +1", "d +0.499400 +1",
                               "c +0.501000 -1", "d +0.501400 -1"}));
}

// Intervals that only touch agree: the offset where one closes and the
// other opens is in both.
TEST_F(QuorumSelector, IntervalsThatTouchAgree)
{
    struct source *a = add("a", 1), *b = add("b", 1);
    for (struct source *s : {a, b})
        SourceParam(s, SRC_DISPERSION, 0.25);
    measure(a, 0.0);
    measure(b, 0.5);
    EXPECT_EQ(tick(nullptr), a);
}

// A followed source that falls silent past its timeout, or is deleted,
// while its last sample still agrees with the others, is never returned;
// nor is anything when only lost sources remain.
TEST_F(QuorumSelector, ALostSourceIsNeverReturned)
{
    struct source *quiet = add("quiet", 5);
    struct source *gone = add("gone", 5);
    struct source *a = add("a", 1);
    for (struct source *s : {quiet, gone, a}) {
        // One slot every 64 ticks: the newest sample stays valid long after
        // the source was last heard.
        SourceParam(s, SRC_UPDATE_RATE, 64);
        SourceParam(s, SRC_LOS_TIMEOUT, 3);
        measure(s, 0.001);
    }
    EXPECT_EQ(tick(nullptr), quiet);
    for (int t = 0; t < 3; t++) {
        measure(a, 0.001);
        measure(gone, 0.001);
        EXPECT_EQ(tick(quiet), quiet) << "tick " << t;
    }
    measure(a, 0.001);
    measure(gone, 0.001);
    ASSERT_EQ(tick(quiet), gone); // quiet is lost now
    ASSERT_TRUE(SourceLost(quiet));
    EXPECT_NE(quiet->t[quiet->hist0].v[0], 0) << "the test wants a valid last sample";

    SourceDel(gone);
    measure(a, 0.001);
    EXPECT_EQ(tick(gone), a);
    for (int t = 0; t < 4; t++)
        tick(a); // a falls silent too
    ASSERT_TRUE(SourceLost(a));
    EXPECT_EQ(tick(a), nullptr);
    EXPECT_EQ(plugin.votes->first, nullptr);
}

// The choice inside the majority: the followed source, else full UTC over
// fraction-only, then the larger weight, then the earlier in the list.
TEST_F(QuorumSelector, ChoosesInsideTheMajority)
{
    struct source *frac = add("frac", 9, SRC_FRACTION);
    struct source *light = add("light", 1);
    struct source *heavy = add("heavy", 2);
    struct source *heavy2 = add("heavy2", 2);
    struct source *off = add("off", 1);
    auto all = [&] {
        measure(frac, 0.0001);
        measure(light, 0.0002);
        measure(heavy, 0.0003);
        measure(heavy2, 0.0001);
        measure(off, 0.3);
    };
    all();
    EXPECT_EQ(tick(nullptr), heavy);
    all();
    EXPECT_EQ(tick(light), light);
    all();
    EXPECT_EQ(tick(frac), frac);
    all();
    EXPECT_EQ(tick(off), heavy);
}

// A fraction-only source knows its offset modulo a second: it agrees with a
// full-UTC source whose offset has the same phase, and phases on both sides
// of the half-second wrap agree with each other.
TEST_F(QuorumSelector, FractionOnlySourcesCompareByPhase)
{
    struct Case {
        const char *what;
        std::vector<double> utc, frac;
        int chosen; // index into utc then frac, -1 for none
    };
    const std::vector<Case> cases = {
        {"clock 5.2 s ahead", {5.2003, 3.0}, {0.2001, -0.7998}, 0},
        {"fractions across the wrap", {}, {0.4995, -0.4996, 0.4999, 0.1}, 0},
        {"fractions near zero", {}, {-0.0004, 0.0002, -0.3}, 0},
        {"fractions against a UTC source", {2.0}, {0.4, 0.4002}, 1},
        {"one UTC, one fraction, another phase", {0.0}, {0.3}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<struct source *> s;
        for (size_t i = 0; i < c.utc.size(); i++)
            s.push_back(add(("u" + std::to_string(i)).c_str(), 1, SRC_UTC));
        for (size_t i = 0; i < c.frac.size(); i++)
            s.push_back(add(("f" + std::to_string(i)).c_str(), 1, SRC_FRACTION));
        for (size_t i = 0; i < s.size(); i++)
            measure(s[i], i < c.utc.size() ? c.utc[i] : c.frac[i - c.utc.size()]);
        EXPECT_EQ(tick(nullptr), c.chosen < 0 ? nullptr : s[c.chosen]);
    }
}

// The interval: the sample plus and minus the dispersion, half the delay
// and the Allan deviation of timeline hist0 times its averaging time, at
// least 1 ms.  A second off is within a wide enough interval.
TEST_F(QuorumSelector, TheIntervalGrowsWithDispersionDelayAndWander)
{
    struct source *near = add("near", 1);
    struct source *wide = add("wide", 1);
    SourceParam(wide, SRC_DISPERSION, 0.3);
    SourceParam(wide, SRC_DELAY, 1.5);
    measure(near, 0.0);
    measure(wide, 1.0);
    EXPECT_EQ(tick(nullptr), near);
    EXPECT_EQ(vote_list(), (std::vector<std::string>{"wide -0.050000 +1", "near -0.001000 +1",
                                                     "near +0.001000 -1", "wide +2.050000 -1"}));

    // Alternating +-0.5 ms every 2 s on timeline 1: second differences of
    // 2 ms over tau 2 s give an Allan deviation of 1e-3 / sqrt(2), which
    // over those 2 s makes a half-width of 1.414 ms.
    TearDown();
    SetUp();
    struct source *w = add("w", 1);
    SourceParam(w, SRC_UPDATE_RATE, 2);
    for (int t = 0; t < 8; t++) {
        if (t % 2 == 0)
            measure(w, (t / 2) % 2 ? -0.0005 : 0.0005);
        tick(nullptr);
    }
    ASSERT_NEAR(w->t[1].a, 1e-3 / std::sqrt(2.0), 1e-12);
    measure(w, 0.0005);
    EXPECT_EQ(tick(nullptr), w);
    EXPECT_EQ(vote_list(), (std::vector<std::string>{"w -0.000914 +1", "w +0.001914 -1"}));
}

// Sources that do not vote: no weight, lost, only frequency or nothing
// usable, or no valid newest sample.  Alone they make no quorum.
TEST_F(QuorumSelector, OnlyUsableSourcesVote)
{
    struct source *good = add("good", 1);
    add("noweight", 0);
    struct source *freq = add("freq", 1, SRC_FREQUENCY);
    struct source *invalid = add("invalid", 1, SRC_INVALID);
    struct source *never = add("never", 1);
    (void)never;
    for (struct source *s : {freq, invalid})
        measure(s, 0.5);
    measure(sources->next->src, 0.5);
    measure(good, 0.0);
    EXPECT_EQ(tick(nullptr), good);
    EXPECT_EQ(vote_list(), (std::vector<std::string>{"good -0.001000 +1", "good +0.001000 -1"}));
    // Next tick nothing arrives: the source still votes with its sample of
    // a second ago, the interval widened by the clock's drift since.
    EXPECT_EQ(tick(good), good);
    EXPECT_EQ(vote_list(), (std::vector<std::string>{"good -0.001010 +1", "good +0.001010 -1"}));
}

// A source between two samples still counts, and votes with its newest
// one until it is lost: two sources that report every other second keep
// the quorum against a third one 0.3 s off that reports every second.
TEST_F(QuorumSelector, SourcesBetweenSamplesStillCountAndVote)
{
    struct source *a = add("a", 1), *b = add("b", 1), *off = add("off", 1);
    for (struct source *s : {a, b, off})
        SourceParam(s, SRC_LOS_TIMEOUT, 15);
    struct source *cur = nullptr;
    for (int t = 0; t < 40; t++) {
        if (t % 2 == 0)
            measure(a, 0.0001);
        else
            measure(b, -0.0001);
        measure(off, 0.3);
        cur = tick(cur);
        if (t > 0) {
            EXPECT_TRUE(cur == a || cur == b) << "tick " << t << ": " << (cur ? cur->name : "none");
        }
    }
    // Silent for longer than its history of eight slots, a source still
    // votes from the longer histories until its loss timeout.
    for (int t = 0; t < 14; t++) {
        measure(b, -0.0001);
        measure(off, 0.3);
        cur = tick(cur);
        EXPECT_TRUE(cur == a || cur == b) << "tick " << t << ": " << (cur ? cur->name : "none");
    }
    EXPECT_FALSE(SourceLost(a));
    measure(b, -0.0001);
    measure(off, 0.3);
    EXPECT_EQ(tick(cur), nullptr) << "a lost: b and off are one against one";
    ASSERT_TRUE(SourceLost(a));
}

// Without a majority of all that count, the followed source is kept while
// it is with the majority of those that voted: after a step emptied every
// history, the first source to report again is not dropped for the others'
// silence; one that disagrees with the voters is.
TEST_F(QuorumSelector, WithoutAMajorityTheFollowedSourceStaysWithTheVoters)
{
    struct source *a = add("a", 1), *b = add("b", 1), *c = add("c", 1);
    for (struct source *s : {a, b, c})
        measure(s, 0.002);
    ASSERT_EQ(tick(nullptr, 1), a);
    EXPECT_EQ(tick(a), nullptr) << "nobody voted: nobody is followed";
    measure(a, 0.0001);
    EXPECT_EQ(tick(a), a) << "1 of 3 counting, but all of those that voted";
    EXPECT_EQ(tick(nullptr), nullptr) << "a new choice needs a majority of the total";
    measure(c, 0.5);
    EXPECT_EQ(tick(a), nullptr) << "one against one among the voters";
    measure(b, 0.0001);
    EXPECT_EQ(tick(c), a) << "the majority, without c";
}

std::vector<int> recorded;
struct source *recorder(evContext, struct source *, enum clk_sel_e action)
{
    recorded.push_back(action);
    return nullptr;
}

// Installing the quorum selector calls DEINIT of the selector it replaces,
// and DEINIT of the quorum selector frees every source's data, whoever
// replaces it.  INIT sets the data up for the sources that exist; sources
// added later get theirs at their first tick.
TEST_F(QuorumSelector, ReplacingTheSelectorCallsDeinitOfTheOldOne)
{
    struct source *a = add("a", 1);
    tick(nullptr);
    ASSERT_NE(SourceLink(a)->clk_sel, nullptr);
    recorded.clear();
    ClockSelect(evContext{}, recorder);
    EXPECT_EQ(SourceLink(a)->clk_sel, nullptr);
    ASSERT_STREQ(plugin.init(evContext{}), HORLO_MAGIC);
    EXPECT_EQ(recorded, (std::vector<int>{INIT, DEINIT}));
    ASSERT_NE(SourceLink(a)->clk_sel, nullptr);

    struct source *b = add("b", 1);
    EXPECT_EQ(SourceLink(b)->clk_sel, nullptr);
    measure(a, 0.0);
    measure(b, 0.0);
    EXPECT_EQ(tick(nullptr), a);
    ASSERT_NE(SourceLink(b)->clk_sel, nullptr);
    ASSERT_NE(plugin.votes->first, nullptr);

    // Loading again installs it again: the old installation is torn down,
    // its votes with it, and the new one starts from fresh data.
    ASSERT_STREQ(plugin.init(evContext{}), HORLO_MAGIC);
    EXPECT_EQ(plugin.votes->first, nullptr);
    EXPECT_NE(SourceLink(a)->clk_sel, nullptr);
    EXPECT_NE(SourceLink(b)->clk_sel, nullptr);

    ClockSelect(evContext{}, nullptr);
    EXPECT_EQ(SourceLink(a)->clk_sel, nullptr);
    EXPECT_EQ(SourceLink(b)->clk_sel, nullptr);
    EXPECT_EQ(plugin.votes->first, nullptr);
}

// The decision on the "quorum" handle under "debug".
TEST_F(QuorumSelector, LogsItsDecision)
{
    struct logh *h = child(Ldebug, "quorum");
    ASSERT_NE(h, nullptr);
    const unsigned saved = h->flags;
    struct source *s[3] = {add("a", 1), add("b", 1), add("c", 1)};
    measure(s[0], 0.0);
    measure(s[1], 1.0);
    measure(s[2], 0.0004);
    h->flags = LOG_F_ENABLE | LOG_F_STDERR;
    testing::internal::CaptureStderr();
    tick(nullptr);
    measure(s[0], 0.0);
    measure(s[1], 1.0);
    measure(s[2], 0.5);
    tick(nullptr);
    tick(s[0], 1);  // a step: nobody voted
    measure(s[0], 0.0);
    tick(s[0]);
    std::string err = testing::internal::GetCapturedStderr();
    h->flags = saved;
    EXPECT_EQ(err, "quorum: majority 2 of 3 votes at 0.000200000, selected a, voted out: b\n"
                   "quorum: no majority, best 1 of 3 votes\n"
                   "quorum: no majority, best 1 of 3 votes\n"
                   "quorum: no majority, best 1 of 3 votes, keeping a\n");
}

} // namespace
