// NTPv4 module entry and commands: initialisation, instances, the "server"
// sub-command with its messages, the resolution cycle of configured servers
// (names come from an /etc/hosts of the test's own), and the listing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "command_words.h"
#include "fake_platform.h"
#include "harness.h"
#include "memstream.h"
#include "../../ev/ev_internal.h"
#include "../../main/internal.h"
#include "../../ntpv4/ntpv4.h"
#include "ntpv4_fixture.h"

namespace {

using namespace ntpv4;

// Bind-mounted over /etc/hosts for the whole suite, so what is written here is what name lookups
// read. The mount holds on to the file itself: it has to be rewritten in place, as a new file
// renamed over it would not show.
const std::string HOSTS = "/tmp/ntpv4-test-hosts";

// Replaces the whole text, so each call must name every host the test still needs; only localhost
// is added here.
void write_hosts(const std::string &text) { harness::write_file(HOSTS, "127.0.0.1 localhost\n" + text); }

// Deletion is a flag on the source, which can still be linked afterwards, so flagged ones are
// passed over. Returns null if no live source has the name.
struct source *source_named(const char *name)
{
    for (struct source_link *l = sources; l; l = l->next)
        if (strcmp(l->src->name, name) == 0 && !(l->src->flags & SRC_F_DELETED))
            return l->src;
    return nullptr;
}

// The partner of an address of either family, found by walking the
// table's chains.
struct partner *partner_at(const char *ip)
{
    // Text that does not parse as IPv4 is taken as IPv6 without a further check, so ip must be a
    // literal of one of the two families. The union starts zeroed because the key is built from
    // it.
    union sockname a {};
    if (inet_pton(AF_INET, ip, &a.in.sin_addr) == 1) {
        a.in.sin_family = AF_INET;
    } else {
        a.in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a.in6.sin6_addr);
    }
    // There may be no table yet. Walking the chains, unlike LookupPartner, neither creates a
    // partner nor changes the order of a bucket, so the tests can look without disturbing what
    // they check.
    if (!hash)
        return nullptr;
    struct partner_link *l;
    for (int b = 0; b < nhash; b++)
        LIST_FOREACH(l, &hash[b], hash)
            if (l->key == key_of(a))
                return l->slot;
    return nullptr;
}

// Lookups can be held back until a test lets them go.
std::atomic<bool> hold_lookups {false};
// pthread_create passes a single pointer, so the real start routine and its argument travel
// together in one heap object.
struct held {
    void *(*fn)(void *);
    void *arg;
};

// Owns p, and copies and frees it before waiting. The real routine then runs on this same thread
// and its result is passed on, so the resolver sees an ordinary lookup that merely took longer.
void *held_worker(void *p)
{
    held h = *static_cast<held *>(p);
    delete static_cast<held *>(p);
    while (hold_lookups)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return h.fn(h.arg);
}

// Has the signature of pthread_create, so that init_resolver can take it in its place. The new
// object belongs to the worker once the thread runs.
int held_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
    return pthread_create(t, a, held_worker, new held {fn, arg});
}

class Servers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ntpv4_test::suite_setup();
        write_hosts("");
        // The bind mount needs an existing file at HOSTS, hence the empty write before it. It also
        // needs the privilege to mount.
        ASSERT_EQ(mount(HOSTS.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    }
    void SetUp() override
    {
        harness::fake_platform().clock_gettime_real = harness::machine_clock;
        ASSERT_EQ(evCreate(&ctx_), 0);
        // The table and the sources of an earlier test go before the module starts, since the
        // tests count partners and look up sources by name.
        fini_shmem(ctx_);
        fini_source(ctx_);
        testing::internal::CaptureStderr();
        magic_ = ntpv4_init(ctx_);
        init_err_ = testing::internal::GetCapturedStderr();
        inst0_ = TAILQ_FIRST(&instance_head);
    }
    void TearDown() override
    {
        // Must come first: a test that stopped half-way may have left workers waiting on the flag,
        // and they could not finish during the loop turns below.
        hold_lookups = false;
        // Lookups still in flight end before the records go.
        run_until([] { return false; }, std::chrono::milliseconds(50));
        fini_resolver(ctx_);
        ntpv4_fini(ctx_);
        fini_source(ctx_);
        fini_shmem(ctx_);
        evDestroy(ctx_);
    }

    // One command line as typed; returns what it printed.
    std::string cmd(const std::string &line, int *rc = nullptr)
    {
        harness::CommandWords w(line);
        // The stream is shared by all commands of a test, so it is emptied to return the output of
        // this line alone.
        out_.clear();
        int r = ConfigCall(nullptr, ctx_, out_.f, nullptr, w.tok(), 0);
        if (rc)
            *rc = r;
        return out_.text();
    }
    // Runs the event loop until `done` holds or the time is up.
    bool run_until(const std::function<bool()> &done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // Measured on the steady clock, so a change of the system time cannot stretch or cut the
        // limit. The condition is tested before the deadline, so one that already holds succeeds
        // without a loop turn.
        auto end = std::chrono::steady_clock::now() + limit;
        ev::Context *c = ev::get_idle(ctx_);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Limits each turn to 10 ms (10000000 ns), so `done` and the deadline are looked at
            // again even when no event arrives.
            struct timespec until = evAddTime(evNowTime(), evConsTime(0, 10000000));
            if (ev::run_turn(*c, &until) < 0)
                return false;
        }
        return true;
    }
    bool resolved(struct configured *cp)
    {
        // `resolving` is false before the lookup starts as well as after it ends; the non-empty
        // partner list tells the two apart. A name that yields no partner would use up the full
        // limit, so such tests wait on `resolving` instead.
        return run_until([cp] { return !cp->resolving && cp->timer_pending && !LIST_EMPTY(&cp->partner); });
    }

    evContext ctx_ {};
    harness::MemoryStream out_;
    const char *magic_ = nullptr;
    std::string init_err_;
    struct instance *inst0_ = nullptr;
};

TEST_F(Servers, InitialisationRegistersOnceAndOpensInstanceZero)
{
    ASSERT_NE(magic_, nullptr);
    EXPECT_EQ(std::string(magic_, 32), HORLO_MAGIC);
    ASSERT_NE(inst0_, nullptr);
    EXPECT_EQ(inst0_->unit, 0u);
    EXPECT_GE(inst0_->socket, 0);
    EXPECT_EQ(TAILQ_NEXT(inst0_, next), nullptr);
    EXPECT_STREQ(lntpv4->name, "ntpv4");
    EXPECT_EQ(lntpv4->parent, Ldebug);
    for (struct logh *h : {lsocket, lpacket, lpartner})
        EXPECT_EQ(h->parent, lntpv4);
    testing::internal::CaptureStderr();
    // The module is already loaded from SetUp, so a second call returns null instead of the magic
    // string.
    EXPECT_EQ(ntpv4_init(ctx_), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ntpv4 module already loaded\n"),
              std::string::npos);
    EXPECT_EQ(cmd("help ntpv4 0 server"), "ntpv4 $instance server $dns_or_ip [poll $poll] [votes $votes]\n");
}

TEST_F(Servers, InstanceNumbers)
{
    int rc;
    EXPECT_EQ(cmd("ntpv4", &rc), "Specify NTPv4 instance number\n");
    EXPECT_EQ(rc, -1);
    // Trailing letters and negative numbers, in decimal or hex, are refused before an instance is
    // made.
    for (const char *line : {"ntpv4 3x server a", "ntpv4 -1 server a", "ntpv4 -0x1 server a"}) {
        EXPECT_EQ(cmd(line, &rc), "NTPv4 unit number is not numeric") << line;
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(cmd("no ntpv4 3", &rc), "XXX: delete instance 3\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TAILQ_NEXT(inst0_, next), nullptr) << "none of these creates an instance";

    testing::internal::CaptureStderr();
    // The prefix selects the base: 0x10 is 16. The instance is created although the command is
    // incomplete, and it stays in the list without a socket when bind fails.
    EXPECT_EQ(cmd("ntpv4 0x10", &rc), "need more to make complete command\n");
    std::string err = testing::internal::GetCapturedStderr();
    struct instance *i16 = TAILQ_NEXT(inst0_, next);
    ASSERT_NE(i16, nullptr);
    EXPECT_EQ(i16->unit, 16u);
    EXPECT_EQ(i16->socket, -1) << "instance 0 holds the port";
    EXPECT_NE(err.find("bind() failed, no network service.: Address already in use"), std::string::npos)
        << err;
    cmd("ntpv4 020 server a");
    EXPECT_EQ(TAILQ_NEXT(i16, next), nullptr) << "octal 020 is instance 16 again";
}

TEST_F(Servers, ServerLineOptions)
{
    // Every line starts again from poll 64 and votes 1, not from the previous line's values. A bad
    // value leaves its default and parsing goes on, so "poll 12s votes 3" still sets 3 votes; an
    // unknown word ends it, so "bogus 3 poll 5" leaves poll at 64.
    struct Case {
        const char *line;
        const char *output;
        int poll;
        double votes;
    } cases[] = {
        {"ntpv4 0 server h poll 1024 votes 2.5", "", 1024, 2.5},
        {"ntpv4 0 server h", "", 64, 1.0},
        {"ntpv4 0 server h poll 0", "non-numeric or illegal poll argument\n", 64, 1.0},
        {"ntpv4 0 server h poll 12s votes 3", "non-numeric or illegal poll argument\n", 64, 3.0},
        {"ntpv4 0 server h poll 0x20", "", 32, 1.0},
        {"ntpv4 0 server h poll -1", "non-numeric or illegal poll argument\n", 64, 1.0},
        {"ntpv4 0 server h poll 99999999999", "non-numeric or illegal poll argument\n", 64, 1.0},
        {"ntpv4 0 server h votes 2 poll", "missing poll interval\n", 64, 2.0},
        {"ntpv4 0 server h votes", "missing count of votes\n", 64, 1.0},
        {"ntpv4 0 server h votes x poll 8", "non-numeric or illegal votes argument\n", 8, 1.0},
        {"ntpv4 0 server h votes nan", "non-numeric or illegal votes argument\n", 64, 1.0},
        {"ntpv4 0 server h votes -inf", "non-numeric or illegal votes argument\n", 64, 1.0},
        {"ntpv4 0 server h bogus 3 poll 5", "Illegal parameter \"bogus\"\n", 64, 1.0},
    };
    for (const Case &c : cases) {
        int rc;
        EXPECT_EQ(cmd(c.line, &rc), c.output) << c.line;
        // Even a line with a complaint returns 0 and leaves a usable record behind.
        EXPECT_EQ(rc, 0) << c.line;
        struct configured *cp = FindConfigured("h", 0);
        ASSERT_NE(cp, nullptr);
        EXPECT_EQ(cp->poll, c.poll) << c.line;
        EXPECT_EQ(cp->votes, c.votes) << c.line;
        EXPECT_EQ(cp->inp, inst0_);
        EXPECT_TRUE(cp->timer_pending);
    }
    EXPECT_EQ(LIST_NEXT(LIST_FIRST(&chead), next), nullptr) << "one record per name";
}

TEST_F(Servers, HoldoverSetting)
{
    // The rows depend on each other and must keep their order: each bad value has to leave the 0
    // set just before it, and only the "no" form brings back 86400.
    struct Case {
        const char *line, *said;
        long holdover;
    } cases[] = {
        {"show ntpv4 0 holdover", "ntpv4 0 holdover 86400\n", 86400},
        {"ntpv4 0 holdover 600", "", 600},
        {"show ntpv4 0 holdover", "ntpv4 0 holdover 600\n", 600},
        {"ntpv4 0 holdover 0", "", 0},
        {"ntpv4 0 holdover -1", "holdover: seconds (0 or more) expected\n", 0},
        {"ntpv4 0 holdover 5x", "holdover: seconds (0 or more) expected\n", 0},
        {"ntpv4 0 holdover 99999999999999999999", "holdover: seconds (0 or more) expected\n", 0},
        {"ntpv4 0 holdover", "holdover: seconds (0 or more) expected\n", 0},
        {"ntpv4 0 holdover 5 6", "holdover: seconds (0 or more) expected\n", 0},
        {"no ntpv4 0 holdover", "", 86400},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cmd(c.line), c.said) << c.line;
        EXPECT_EQ(inst0_->holdover, c.holdover) << c.line;
    }
    // A count still lists partners.
    EXPECT_EQ(cmd("show ntpv4 0 5"), "0 partners (of 10000 max)\nANON (5)\n");
}

TEST_F(Servers, AccessCommands)
{
    const std::string bad_allow = "allow: address or address/prefix expected\n";
    const std::string bad_rate =
        "ratelimit: interval $seconds (0.001 to 86400) and burst $requests (1 to 1048576) expected\n";
    struct Case {
        const char *line;
        std::string said;
    } cases[] = {
        {"show ntpv4 0 access", "no rules: every client is served\nkod off\nratelimit off\n"},
        {"ntpv4 0 allow 192.0.2.0/24", ""},
        {"ntpv4 0 deny 192.0.2.7", ""},
        {"ntpv4 0 deny 2001:db8::/32", ""},
        {"ntpv4 0 deny 192.0.2.77/24", ""}, // the same network: replaced
        {"ntpv4 0 allow 192.0.2.0/33", bad_allow},
        {"ntpv4 0 allow 192.0.2.0/", bad_allow},
        {"ntpv4 0 allow 192.0.2.0/-1", bad_allow},
        {"ntpv4 0 allow /8", bad_allow},
        {"ntpv4 0 allow nonsense", bad_allow},
        {"ntpv4 0 allow", bad_allow},
        {"ntpv4 0 allow 192.0.2.1 192.0.2.2", bad_allow},
        {"ntpv4 0 deny ::1/129", "deny: address or address/prefix expected\n"},
        {"show ntpv4 0 access", "deny 192.0.2.7/32\ndeny 192.0.2.0/24\ndeny 2001:db8::/32\nkod off\nratelimit off\n"},
        {"no ntpv4 0 deny 192.0.2.7", ""},
        {"no ntpv4 0 deny 2001:db8::1/32", ""},
        {"ntpv4 0 kod on", ""},
        {"ntpv4 0 kod maybe", "kod: on or off expected\n"},
        {"ntpv4 0 ratelimit", ""},
        {"show ntpv4 0 access", "deny 192.0.2.0/24\nkod on\nratelimit interval 2 burst 16\n"},
        {"ntpv4 0 ratelimit interval 8 burst 4", ""},
        {"ntpv4 0 ratelimit burst 0", bad_rate},
        {"ntpv4 0 ratelimit burst 2.5", bad_rate},
        {"ntpv4 0 ratelimit interval nan", bad_rate},
        {"ntpv4 0 ratelimit interval", bad_rate},
        {"ntpv4 0 ratelimit often", bad_rate},
        {"show ntpv4 0 access", "deny 192.0.2.0/24\nkod on\nratelimit interval 8 burst 4\n"},
        {"no ntpv4 0 ratelimit", ""},
        {"no ntpv4 0 kod", ""},
        {"show ntpv4 0 access", "deny 192.0.2.0/24\nkod off\nratelimit off\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cmd(c.line), c.said) << c.line;
}

TEST_F(Servers, ServerLinesThatDoNothing)
{
    int rc;
    EXPECT_EQ(cmd("ntpv4 0 server", &rc), "ntpv4 server: name or address of the server missing\n");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(LIST_EMPTY(&chead));
    // Removing an unknown server prints nothing; only the return value tells.
    EXPECT_EQ(cmd("no ntpv4 0 server never", &rc), "");
    EXPECT_EQ(rc, ENOMEM);
}

TEST_F(Servers, NameWithTwoIPv4AndOneIPv6Address)
{
    write_hosts("127.0.0.3 multi.test\n127.0.0.4 multi.test\n::1 multi.test\n");
    cmd("ntpv4 0 server multi.test poll 16 votes 2");
    struct configured *cp = FindConfigured("multi.test", 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(resolved(cp));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ai_addlen"), std::string::npos) << "IPv6 is an address like any: " << err;
    // Each address has its own partner and its own source, all tied to the one configured record
    // and sharing its poll and votes.
    for (const char *ip : {"127.0.0.3", "127.0.0.4", "::1"}) {
        struct partner *p = partner_at(ip);
        ASSERT_NE(p, nullptr) << ip;
        struct partner_link *l = plink(p);
        EXPECT_EQ(l->configured, cp);
        EXPECT_EQ(l->inp, inst0_);
        EXPECT_EQ(sockname_port(l->server), NTP_PORT);
        struct source *s = source_named(ip);
        ASSERT_NE(s, nullptr) << ip;
        EXPECT_EQ(l->sid, s);
        EXPECT_EQ(s->update_rate, 16);
        // Three times the poll value: 3 * 16 = 48.
        EXPECT_EQ(s->los_timeout, 48);
        EXPECT_EQ(s->votes, 2.0);
    }
    // The list may hold an anonymous partner by now, so it is enough that its head is not one of
    // the configured ones.
    EXPECT_TRUE(TAILQ_EMPTY(&lrulist) || TAILQ_FIRST(&lrulist)->configured == nullptr);
    // The first poll of each goes out on the next loop turn; it reaches our
    // own sockets, which listen on every address of either family.
    ASSERT_TRUE(run_until([] { return partner_at("127.0.0.1") != nullptr; }));
    EXPECT_EQ(partner_at("127.0.0.1")->packet.mode, 3);
}

TEST_F(Servers, ANameThatDoesNotResolveIsReportedAndTriedAgainLater)
{
    cmd("ntpv4 0 server nowhere.invalid");
    struct configured *cp = FindConfigured("nowhere.invalid", 0);
    testing::internal::CaptureStderr();
    // Two waits are needed: `resolving` is also false before the lookup begins, so the second wait
    // alone would succeed at once. The .invalid domain is reserved and does not resolve.
    ASSERT_TRUE(run_until([cp] { return cp->resolving; }));
    ASSERT_TRUE(run_until([cp] { return !cp->resolving; }, std::chrono::seconds(30)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ntpv4 server nowhere.invalid: "), std::string::npos) << err;
    EXPECT_TRUE(LIST_EMPTY(&cp->partner));
    ASSERT_TRUE(cp->timer_pending);
    ev::Timer *t = ev::get(ctx_)->timers.find(cp->tid.opaque);
    ASSERT_NE(t, nullptr);
    struct timespec in = evSubTime(t->due, evNowTime());
    // The margin covers the time between setting the timer and this check, and the fraction of a
    // second that tv_sec drops.
    EXPECT_NEAR(static_cast<double>(in.tv_sec), 287.0, 2.0);
}

// Fails the way pthread_create does when no thread can be had, and never runs the routine.
int no_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

TEST_F(Servers, ALookupThatCannotStartIsTriedAgainLater)
{
    // Has to be in place before the server line, whose first lookup starts as soon as the loop
    // runs.
    init_resolver(ctx_, no_thread);
    cmd("ntpv4 0 server 127.0.0.3 poll 1");
    struct configured *cp = FindConfigured("127.0.0.3", 0);
    testing::internal::CaptureStderr();
    run_until([] { return false; }, std::chrono::milliseconds(50));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("127.0.0.3): resolver failed"), std::string::npos) << err;
    EXPECT_FALSE(cp->resolving);
    ASSERT_TRUE(cp->timer_pending) << "a retry is scheduled";
    ev::Timer *t = ev::get(ctx_)->timers.find(cp->tid.opaque);
    ASSERT_NE(t, nullptr);
    // The same delay as after a name that failed, although poll is 1 here and the default 64
    // there: the retry does not follow the poll interval.
    EXPECT_NEAR(static_cast<double>(evSubTime(t->due, evNowTime()).tv_sec), 287.0, 2.0);

    // When the retry comes (brought forward) the lookup starts.
    init_resolver(ctx_, pthread_create);
    config_now(ctx_, cp);
    ASSERT_TRUE(resolved(cp));
    ASSERT_NE(partner_at("127.0.0.3"), nullptr);
    EXPECT_NE(plink(partner_at("127.0.0.3"))->sid, nullptr);
}

TEST_F(Servers, LaterResolutionsAddAndDropAddresses)
{
    write_hosts("127.0.0.3 moving.test\n127.0.0.4 moving.test\n");
    cmd("ntpv4 0 server moving.test");
    struct configured *cp = FindConfigured("moving.test", 0);
    ASSERT_TRUE(resolved(cp));
    struct partner *stays = partner_at("127.0.0.4");
    struct partner *goes = partner_at("127.0.0.3");
    ASSERT_TRUE(stays && goes);
    // Remembered as plain values to compare with later: a timer or source that was dropped and
    // made again would not count as unchanged.
    void *stays_timer = plink(stays)->tid.opaque;
    struct source *stays_src = plink(stays)->sid;
    struct source *goes_src = plink(goes)->sid;
    uint32_t goes_gen = goes->generation;

    write_hosts("127.0.0.4 moving.test\n127.0.0.5 moving.test\n");
    config_now(ctx_, cp);
    // Waits for the new address instead of calling resolved(), because the partners of the first
    // round already fill the list. No loop turn runs after this, so the old address must be gone
    // by the time the new one is there.
    ASSERT_TRUE(run_until([] { return partner_at("127.0.0.5") != nullptr; }));
    EXPECT_EQ(partner_at("127.0.0.3"), nullptr);
    // A release adds one to the generation. Reading it through `goes` works because slots stay in
    // place in the table when they are released.
    EXPECT_EQ(goes->generation, goes_gen + 1) << "released";
    EXPECT_TRUE(goes_src->flags & SRC_F_DELETED);
    EXPECT_EQ(plink(stays)->tid.opaque, stays_timer) << "unchanged address keeps its timer";
    EXPECT_EQ(plink(stays)->sid, stays_src);
    EXPECT_NE(source_named("127.0.0.5"), nullptr);
}

TEST_F(Servers, AnonymousPartnerIsTakenOverWithItsSlot)
{
    // 0x23 is binary 00 100 011: no leap warning, version 4, mode 3 (client). Setting the last
    // byte makes the transmit timestamp non-zero.
    unsigned char req[48] = {0x23};
    req[47] = 1;
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
    struct ts at {};
    at.fmt = TS_TIMESPEC;
    at.ts.ts.sec = static_cast<int32_t>(evUTCTime().tv_sec);
    // Handed straight to the receive routine, without a socket, so the test chooses the sender's
    // address and the receive time.
    RcvPacket(ctx_, inst0_, req, sizeof(req), &from, &at, nullptr, 0);
    struct partner *anon = partner_at("127.0.0.3");
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(TAILQ_FIRST(&lrulist), plink(anon));
    uint32_t gen = anon->generation;

    cmd("ntpv4 0 server 127.0.0.3");
    struct configured *cp = FindConfigured("127.0.0.3", 0);
    ASSERT_TRUE(resolved(cp));
    EXPECT_EQ(partner_at("127.0.0.3"), anon);
    // An unchanged generation shows that the slot was taken over in place; a release and a new
    // hand-out would have added 2.
    EXPECT_EQ(anon->generation, gen);
    EXPECT_EQ(plink(anon)->configured, cp);
    struct partner_link *l;
    TAILQ_FOREACH(l, &lrulist, lru)
        EXPECT_NE(l, plink(anon)) << "off the LRU list";
}

TEST_F(Servers, AddressOfAnotherServerIsLeftToIt)
{
    write_hosts("127.0.0.3 one.test two.test\n");
    cmd("ntpv4 0 server one.test");
    struct configured *one = FindConfigured("one.test", 0);
    ASSERT_TRUE(resolved(one));
    cmd("ntpv4 0 server two.test");
    struct configured *two = FindConfigured("two.test", 0);
    testing::internal::CaptureStderr();
    // resolved() would never hold for this record, as its only address is refused and its partner
    // list stays empty. So the test waits for the lookup to start and then to end.
    ASSERT_TRUE(run_until([two] { return two->resolving; }));
    ASSERT_TRUE(run_until([two] { return !two->resolving; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("address 127.0.0.3 belongs to server one.test, skipped"), std::string::npos) << err;
    EXPECT_EQ(plink(partner_at("127.0.0.3"))->configured, one);
    EXPECT_TRUE(LIST_EMPTY(&two->partner));
    // Removing the second server leaves the first one's partner alone.
    cmd("no ntpv4 0 server two.test");
    EXPECT_EQ(plink(partner_at("127.0.0.3"))->configured, one);
}

TEST_F(Servers, RemovingAServerDropsItsPartnersAndSources)
{
    cmd("ntpv4 0 server 127.0.0.3");
    struct configured *cp = FindConfigured("127.0.0.3", 0);
    ASSERT_TRUE(resolved(cp));
    struct source *s = source_named("127.0.0.3");
    ASSERT_NE(s, nullptr);
    int rc;
    EXPECT_EQ(cmd("no ntpv4 0 server 127.0.0.3", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FindConfigured("127.0.0.3", 0), nullptr);
    EXPECT_EQ(partner_at("127.0.0.3"), nullptr);
    EXPECT_TRUE(s->flags & SRC_F_DELETED);
    // No loop turn has run since the name resolved, so no poll has come back to add an anonymous
    // partner and the count is exactly zero.
    EXPECT_EQ(npartner, 0);
}

TEST_F(Servers, RemovalDuringTheLookupTouchesNothingWhenItCompletes)
{
    // Both the held thread starter and the flag must be set before the command, so that the lookup
    // is certain to be in flight when the server is removed.
    init_resolver(ctx_, held_create);
    hold_lookups = true;
    cmd("ntpv4 0 server 127.0.0.3");
    struct configured *cp = FindConfigured("127.0.0.3", 0);
    ASSERT_TRUE(run_until([cp] { return cp->resolving; }));
    // A repeated line while the lookup is in flight: still one timer, one lookup.
    cmd("ntpv4 0 server 127.0.0.3 poll 8");
    ASSERT_EQ(FindConfigured("127.0.0.3", 0), cp);
    cmd("no ntpv4 0 server 127.0.0.3");
    EXPECT_EQ(FindConfigured("127.0.0.3", 0), nullptr);
    hold_lookups = false;
    // Leaves time for the worker to notice the flag, finish the lookup and deliver its result for
    // a record that is gone. cp must not be used after the removal.
    run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(npartner, 0);
    EXPECT_EQ(source_named("127.0.0.3"), nullptr);
}

TEST_F(Servers, ListingShowsServersThenLiveAnonymousPartnersOldestFirst)
{
    cmd("ntpv4 0 server 127.0.0.3");
    ASSERT_TRUE(resolved(FindConfigured("127.0.0.3", 0)));
    int32_t now = static_cast<int32_t>(evUTCTime().tv_sec);
    unsigned char req[48] = {0x23};
    req[47] = 1;
    // Eight anonymous hosts and the configured one make the 9 partners. The hosts have consecutive
    // addresses and so fall in different buckets, which keeps later packets from sweeping out the
    // silent 10.0.0.3.
    for (int i = 0; i < 8; i++) {
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(1000 + i));
        from.sin_addr.s_addr = htonl(0x0a000001 + i);
        struct ts at {};
        at.fmt = TS_TIMESPEC;
        at.ts.ts.sec = i == 2 ? now - 90000 : now; // 10.0.0.3 has been silent for a day
        RcvPacket(ctx_, inst0_, req, sizeof(req), &from, &at, nullptr, 0);
    }
    std::string all = cmd("show ntpv4 0");
    EXPECT_EQ(all.substr(0, all.find('\n') + 1), "9 partners (of 10000 max)\n");
    EXPECT_NE(all.find("\nNAME 127.0.0.3\n127.0.0.3:123         "), std::string::npos) << all;
    EXPECT_EQ(all.find("ANON"), std::string::npos);

    std::string five = cmd("show ntpv4 0 5");
    EXPECT_NE(five.find("ANON (5)\n10.0.0.1:1000         "), std::string::npos) << five;
    EXPECT_EQ(five.find("10.0.0.3:"), std::string::npos) << "expired, released";
    EXPECT_NE(five.find("\n10.0.0.6:1005 "), std::string::npos);
    EXPECT_EQ(five.find("10.0.0.7:"), std::string::npos) << "five shown";
    std::string rest = cmd("show ntpv4 0 0");
    EXPECT_EQ(rest.substr(0, rest.find('\n') + 1), "8 partners (of 10000 max)\n");
    EXPECT_NE(rest.find("ANON (0)\n"), std::string::npos);
    EXPECT_NE(rest.find("\n10.0.0.8:1007 "), std::string::npos) << rest;
}

TEST_F(Servers, AnyCountListsAtMostTheAnonymousPartnersThereAre)
{
    int32_t now = static_cast<int32_t>(evUTCTime().tv_sec);
    unsigned char req[48] = {0x23};
    req[47] = 1;
    for (int i = 0; i < 3; i++) {
        struct sockaddr_in from {};
        from.sin_family = AF_INET;
        from.sin_port = htons(static_cast<uint16_t>(1000 + i));
        from.sin_addr.s_addr = htonl(0x0a000001 + i);
        struct ts at {};
        at.fmt = TS_TIMESPEC;
        at.ts.ts.sec = now;
        RcvPacket(ctx_, inst0_, req, sizeof(req), &from, &at, nullptr, 0);
    }
    // Zero, negative and non-numeric counts list all three, and "2x" counts as 2. The large values
    // catch a cut to 32 bits: 4294967297 is 2^32 + 1 and -4294967295 is 1 - 2^32, and both would
    // become 1 and show a single line.
    struct Case {
        const char *count;
        int shown;
    } cases[] = {
        {"2", 2}, {"0", 3}, {"-2", 3}, {"x", 3}, {"2x", 2},
        {"4294967297", 3}, {"99999999999999999999", 3}, {"-4294967295", 3},
    };
    for (const Case &c : cases) {
        std::string out = cmd(std::string("show ntpv4 0 ") + c.count);
        // The heading repeats the count as it was typed, not as it was read.
        size_t at = out.find(std::string("ANON (") + c.count + ")\n");
        ASSERT_NE(at, std::string::npos) << out;
        int lines = 0;
        // Counts lines from the heading on, so nothing printed above it is included; i++ steps
        // past each match so that the next search does not find it again.
        for (size_t i = at; (i = out.find("\n10.0.0.", i)) != std::string::npos; i++)
            lines++;
        EXPECT_EQ(lines, c.shown) << c.count;
    }
}

} // namespace
