// NTPv4 partner table: slots in the status file, handed out in index order,
// hashed with move-to-front, recycled least recently heard from first,
// expired after a day of silence, never taken from configured servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "../../main/internal.h"
#include "../../ntpv4/ntpv4.h"
#include "ntpv4_fixture.h"

namespace {

using namespace ntpv4;

// LookupPartner takes addresses as plain numbers in host order, so BASE + i names consecutive
// hosts, and two hosts share a bucket when their numbers leave the same remainder modulo nhash.
constexpr uint32_t BASE = 0x0a000000; // 10.0.0.0
// Fits a signed 32-bit `last` with room to spare, so the tests can add several times `timeout`
// without wrapping.
constexpr time_t NOW = 1800000000;

class Ntpv4Partner : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ntpv4_test::suite_setup();
    }
    // Slot numbers and generations are asserted as absolute values (index 0, generation 1), so a
    // test must start from an empty table, whatever ran before it.
    void SetUp() override
    {
        fini_shmem(evContext{});
        partner_reset();
    }
    void TearDown() override
    {
        partner_reset();
        fini_shmem(evContext{});
    }
    // The distance to the start of the table is the slot number, so p must point into that table;
    // a null pointer has no index.
    static int index(const struct partner *p) { return static_cast<int>(p - ntpv4::partner); }
    // Marks a partner as belonging to a configured server, as a resolution does.
    static void make_configured(struct partner *p, struct configured *cp)
    {
        struct partner_link *l = plink(p);
        l->configured = cp;
        // Recycling takes its victims from lrulist, so leaving that list is what protects a
        // configured partner from eviction. The entry must still be on it: a second call for the
        // same partner would unlink it twice.
        TAILQ_REMOVE(&lrulist, l, lru);
        LIST_INSERT_HEAD(&cp->partner, l, config);
    }
};

TEST_F(Ntpv4Partner, SlotsGoOutInIndexOrderThenTheLeastRecentlyHeardFromIsRecycled)
{
    for (int i = 0; i < maxpartner; i++) {
        // Time and address both advance by one per turn, so slot order and least-recently-heard
        // order coincide when the table is full. Generation 1 is a first use: the count goes up on
        // every hand-out and every release, so odd means in use.
        struct partner *p = LookupPartner(evContext{}, NOW + i, BASE + i);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(index(p), i);
        ASSERT_EQ(p->generation, 1u);
        ASSERT_EQ(p->flag & PARTNER_F_FRESH, 0);
    }
    EXPECT_EQ(npartner, maxpartner);
    // Hearing from the first host again makes the second the oldest.
    EXPECT_EQ(index(LookupPartner(evContext{}, NOW + maxpartner, BASE)), 0);
    // No slot is free now. Slot 1 heads the LRU list, so it is released (generation 1 to 2) and
    // handed out again (2 to 3).
    struct partner *p = LookupPartner(evContext{}, NOW + maxpartner, BASE + maxpartner);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(index(p), 1);
    EXPECT_EQ(p->generation, 3u);
    EXPECT_EQ(p->ip, BASE + maxpartner);
    EXPECT_EQ(p->last, NOW + maxpartner);
    EXPECT_EQ(npartner, maxpartner);
    // The evicted host is gone: asking for it again takes the next oldest.
    EXPECT_EQ(index(LookupPartner(evContext{}, NOW + maxpartner, BASE + 1)), 2);
}

TEST_F(Ntpv4Partner, UnusedSlotsAreMarkedFreshAndLookupsFindTheSameSlot)
{
    struct partner *p = LookupPartner(evContext{}, NOW, BASE + 7);
    ASSERT_NE(p, nullptr);
    // A slot that was never used has generation 0 and still carries the flag; the first hand-out
    // clears it, as the previous test checks for every slot.
    EXPECT_EQ(ntpv4::partner[1].flag, PARTNER_F_FRESH);
    EXPECT_EQ(ntpv4::partner[1].generation, 0u);
    EXPECT_EQ(LookupPartner(evContext{}, NOW + 5, BASE + 7), p);
    EXPECT_EQ(p->last, NOW + 5);
    // Without a receive time the entry is found and `last` stays.
    EXPECT_EQ(LookupPartner(evContext{}, 0, BASE + 7), p);
    EXPECT_EQ(p->last, NOW + 5);
    EXPECT_EQ(npartner, 1);
}

TEST_F(Ntpv4Partner, BucketMovesTheHitToTheFront)
{
    // Same bucket: addresses 53 apart.
    struct partner *a = LookupPartner(evContext{}, NOW, BASE);
    struct partner *b = LookupPartner(evContext{}, NOW, BASE + nhash);
    struct partner *c = LookupPartner(evContext{}, NOW, BASE + 2 * nhash);
    struct partner_list &h = hash[BASE % nhash];
    // New entries go in at the head, so the chain reads c, b, a at this point. The hit on a makes
    // it a, c, b: only the hit moves, the others keep their order.
    EXPECT_EQ(LIST_FIRST(&h), plink(c));
    EXPECT_EQ(LookupPartner(evContext{}, NOW, BASE), a);
    EXPECT_EQ(LIST_FIRST(&h), plink(a));
    EXPECT_EQ(LIST_NEXT(plink(a), hash), plink(c));
    EXPECT_EQ(LIST_NEXT(plink(c), hash), plink(b));
}

TEST_F(Ntpv4Partner, SilenceLongerThanADayExpiresOnTheWalkOfTheBucket)
{
    struct partner *stays = LookupPartner(evContext{}, NOW, BASE);
    // Heard from one second before `stays`. At NOW + timeout its silence is timeout + 1 and that
    // of `stays` exactly timeout, which puts the two on either side of the limit.
    struct partner *goes = LookupPartner(evContext{}, NOW - 1, BASE + nhash);
    struct partner *other = LookupPartner(evContext{}, NOW - 1, BASE + 1); // another bucket
    ASSERT_TRUE(stays && goes && other);
    // A lookup of a third address of the bucket walks past both.
    struct partner *n = LookupPartner(evContext{}, NOW + timeout, BASE + 2 * nhash);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(stays->generation, 1u) << "silent exactly a day: stays";
    EXPECT_EQ(other->generation, 1u) << "other buckets are not swept";
    EXPECT_EQ(npartner, 3);
    // Silent a day and a second: released, and its slot, heading the free
    // list, is the one the new address gets.
    EXPECT_EQ(n, goes);
    EXPECT_EQ(n->generation, 3u);
    EXPECT_EQ(n->ip, BASE + 2 * nhash);
}

TEST_F(Ntpv4Partner, ConfiguredPartnersNeitherExpireNorGetEvicted)
{
    struct configured cp {};
    LIST_INIT(&cp.partner);
    struct partner *mine = LookupPartner(evContext{}, NOW, BASE);
    make_configured(mine, &cp);
    // This lookup walks the same bucket ten timeouts later, so an anonymous partner in slot 0
    // would be released here. It also leaves slot 1 to an anonymous host, which matters for the
    // loop below.
    LookupPartner(evContext{}, NOW + 10 * timeout, BASE + nhash);
    EXPECT_EQ(mine->generation, 1u);
    // Fill every slot with configured partners: nothing is left to give.
    for (int i = 1; i < maxpartner; i++) {
        // With 10000 slots the loop makes 9999 lookups but finds only 9998 free slots, 2 to 9999.
        // The last lookup therefore evicts the anonymous host from slot 1, the only entry left on
        // the LRU list, and after that every slot is configured.
        struct partner *p = LookupPartner(evContext{}, NOW, BASE + 100000 + i);
        ASSERT_NE(p, nullptr);
        // A partner that is configured already is off the LRU list and must not be unlinked again.
        if (!plink(p)->configured)
            make_configured(p, &cp);
    }
    EXPECT_EQ(npartner, maxpartner);
    EXPECT_EQ(LookupPartner(evContext{}, NOW, BASE + 99), nullptr);
    EXPECT_EQ(npartner, maxpartner);
    // Releasing one frees exactly that slot, even and zeroed.
    struct partner *p = &ntpv4::partner[5];
    DeletePartner(evContext{}, p);
    EXPECT_EQ(p->generation, 2u);
    EXPECT_EQ(p->ip, 0u);
    struct partner_link *l;
    LIST_FOREACH(l, &cp.partner, config)
        ASSERT_NE(l, plink(p)) << "still on its server's list";
    // The address refused before the release now gets the one slot that is free.
    EXPECT_EQ(LookupPartner(evContext{}, NOW, BASE + 99), p);
}

TEST_F(Ntpv4Partner, SlotsLiveInTheStatusFile)
{
    // The private file is attached before the first lookup, so that the slot filled next can be
    // read back from it.
    partner_reset();
    fini_shmem(evContext{});
    testing::internal::CaptureStderr();
    init_shmem(evContext{}, harness::private_status_file());
    testing::internal::GetCapturedStderr();
    struct partner *p = LookupPartner(evContext{}, NOW, 0xc0000201);
    ASSERT_NE(p, nullptr);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4567);
    sa.sin_addr.s_addr = htonl(0xc0000201);
    partner_set_addr(p, &sa);

    std::string f = harness::read_file(harness::private_status_file());
    size_t off = 0;
    struct shmem_hdr h {};
    // Each header gives the length of its whole chunk, which leads to the next one. A zero length
    // ends the walk, as it would otherwise stay on the same offset for ever. On a match `off` is
    // left at the partner chunk.
    for (; off + sizeof(h) <= f.size(); off += h.length) {
        memcpy(&h, f.data() + off, sizeof(h));
        if (h.length == 0 || h.tag == SHMEM_TAG_PART)
            break;
    }
    ASSERT_EQ(h.tag, SHMEM_TAG_PART);
    // A 20-byte header is followed by 10000 slots of 216 bytes, 2160020 bytes in all.
    ASSERT_EQ(h.length, 20u + 216u * 10000u);
    // Points into the buffer of f, so it has to be set anew whenever f is read again.
    const auto *slot = reinterpret_cast<const unsigned char *>(f.data() + off + 20);
    uint32_t word;
    memcpy(&word, slot, 4);
    EXPECT_EQ(word, 1u) << "generation";
    memcpy(&word, slot + 24, 4);
    EXPECT_EQ(word, 0xc0000201u) << "ip, host order";
    memcpy(&word, slot + 28, 4);
    EXPECT_EQ(word, static_cast<uint32_t>(NOW)) << "last";
    // A length byte of 16 comes before the family; port 4567 is 0x11d7 in network order, and
    // 0xc0000201 is 192.0.2.1.
    const unsigned char addr[16] = {16, AF_INET, 0x11, 0xd7, 192, 0, 2, 1};
    EXPECT_EQ(memcmp(slot + 32, addr, 16), 0) << "BSD sockaddr_in";
    const unsigned char either[20] = {AF_INET, 0, 0x11, 0xd7, 192, 0, 2, 1};
    EXPECT_EQ(memcmp(slot + 196, either, 20), 0) << "family, port, address";
    memcpy(&word, slot + 216 + 72, 4);
    EXPECT_EQ(word, static_cast<uint32_t>(PARTNER_F_FRESH)) << "flag of the next slot";
    // Bucket and LRU links are kept in the separate links array, so these words stay zero in the
    // file even while the partner is on both lists.
    for (int ptr : {4, 8, 12, 16, 20, 48, 60, 64, 76, 80, 84}) {
        memcpy(&word, slot + ptr, 4);
        EXPECT_EQ(word, 0u) << "pointer slot at " << ptr;
    }

    // An IPv6 host in the next slot: family, port and all 16 bytes behind
    // the IPv4 layout, whose address fields stay zero.
    struct sockaddr_in6 six {};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(4567);
    inet_pton(AF_INET6, "2001:db8::7", &six.sin6_addr);
    struct partner *q = lookup_partner(evContext{}, NOW, key_of(sockname_of(six)));
    ASSERT_EQ(q, p + 1);
    partner_set_addr(q, sockname_of(six));
    f = harness::read_file(harness::private_status_file());
    slot = reinterpret_cast<const unsigned char *>(f.data() + off + 20 + 216);
    memcpy(&word, slot + 24, 4);
    EXPECT_EQ(word, 0u) << "no IPv4 key";
    const unsigned char bsd6[16] = {0, AF_INET6};
    EXPECT_EQ(memcmp(slot + 32, bsd6, 16), 0);
    const unsigned char v6[20] = {AF_INET6, 0, 0x11, 0xd7, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    EXPECT_EQ(memcmp(slot + 196, v6, 20), 0) << "family, port, address";
    EXPECT_EQ(find_partner(key_of(sockname_of(six))), q);
    EXPECT_EQ(find_partner(key_ipv4(7)), nullptr) << "the last word alone is no IPv4 address";
}

// The table as plainly described: every lookup walks its bucket.  The
// daemon's table goes straight to a partner where no walk could release
// anything; both must end every step in the same state.
class WalkingTable {
public:
    // Pushed from the highest index down, so pop_back gives slot 0 first, then 1. A released slot
    // also goes to the back and is the next one reused, as with the daemon's free list.
    WalkingTable() : buckets_(nhash), slots_(maxpartner)
    {
        for (int i = maxpartner - 1; i >= 0; i--)
            free_.push_back(i);
    }
    // Returns the slot number, or -1 when every slot is configured. The walk stops at the hit, so
    // only silent entries ahead of it are released. With sec 0 nothing expires and no time is
    // stored.
    int lookup(time_t sec, uint32_t ip)
    {
        std::list<int> &b = buckets_[ip % nhash];
        for (auto it = b.begin(); it != b.end();) {
            slot &s = slots_[*it];
            if (s.ip == ip) {
                int i = *it;
                b.erase(it);
                b.push_front(i);
                if (!s.configured) {
                    lru_.remove(i);
                    lru_.push_back(i);
                }
                if (sec)
                    s.last = static_cast<int32_t>(sec);
                return i;
            }
            // The iterator moves on before release() erases this node from the same list;
            // advancing afterwards would use a dead node.
            int i = *it++;
            // The sum is taken in 64 bits so that it cannot overflow, and the comparison is
            // strict: silence of exactly `timeout` is still allowed.
            if (sec && !s.configured && static_cast<int64_t>(s.last) + timeout < sec)
                release(i);
        }
        // Comes after the walk, which may itself have freed a slot; only if it did not is the
        // oldest anonymous entry given up.
        if (free_.empty() && !lru_.empty())
            release(lru_.front());
        if (free_.empty())
            return -1;
        int i = free_.back();
        free_.pop_back();
        slot &s = slots_[i];
        s.ip = ip;
        s.generation++;
        b.push_front(i);
        lru_.push_back(i);
        // An entry created without a time keeps `last` at 0, so the next timed walk that passes it
        // releases it unless it has been configured.
        if (sec)
            s.last = static_cast<int32_t>(sec);
        return i;
    }
    void release(int i)
    {
        slot &s = slots_[i];
        // The bucket is derived from the address, so the entry must leave it before the slot is
        // zeroed below.
        buckets_[s.ip % nhash].remove(i);
        if (!s.configured)
            lru_.remove(i);
        s = slot{0, 0, s.generation + 1, false};
        free_.push_back(i);
    }
    void configure(int i)
    {
        slots_[i].configured = true;
        lru_.remove(i);
    }
    // Compares one bucket: the order of its chain, then address, time and generation of each slot
    // on it. That is little enough work to repeat after each lookup.
    bool same_as_daemon(uint32_t ip) const
    {
        std::vector<int> chain;
        struct partner_link *l;
        LIST_FOREACH(l, &hash[ip % nhash], hash)
            chain.push_back(static_cast<int>(l - links));
        if (chain != std::vector<int>(buckets_[ip % nhash].begin(), buckets_[ip % nhash].end()))
            return false;
        for (int i : chain) {
            const slot &s = slots_[i];
            const struct partner &p = ntpv4::partner[i];
            if (p.ip != s.ip || p.last != s.last || p.generation != s.generation)
                return false;
        }
        return true;
    }
    // Compares the whole LRU order, which can run to maxpartner entries; the random test therefore
    // calls it only on some steps and once at the end.
    bool same_lru() const
    {
        std::vector<int> order;
        struct partner_link *l;
        TAILQ_FOREACH(l, &lrulist, lru)
            order.push_back(static_cast<int>(l - links));
        return order == std::vector<int>(lru_.begin(), lru_.end());
    }
    bool in_use(int i) const { return slots_[i].generation % 2 == 1; }
    bool configured(int i) const { return slots_[i].configured; }

private:
    struct slot {
        uint32_t ip;
        int32_t last;
        uint32_t generation;
        bool configured;
    };
    std::vector<std::list<int>> buckets_;
    std::vector<slot> slots_;
    std::list<int> lru_;
    std::vector<int> free_; // the head at the back
};

TEST_F(Ntpv4Partner, StraightLookupsEndWhereWalkingOnesWould)
{
    WalkingTable model;
    struct configured cp {};
    LIST_INIT(&cp.partner);
    // A fixed seed gives the same sequence on every run, so the step number in a failure message
    // can be reproduced.
    std::mt19937 rng(20261218);
    time_t sec = NOW;
    for (int step = 0; step < 120000; step++) {
        // One draw decides both the clock and the action: below 10 configures a slot, 10 to 19
        // releases one, 20 to 39 looks up without a time, and the rest look up with one. Clock
        // jumps fall in the first range, so their effect shows at a later lookup.
        unsigned r = rng() % 1000;
        if (r < 2) {
            sec += timeout + rng() % 1000; // a day of silence for some
        } else if (r < 3) {
            sec -= rng() % 5000; // the clock stepped back
        } else {
            sec += rng() % 3;
        }
        uint32_t ip = BASE + rng() % 12000; // more hosts than slots
        if (r < 10) {
            int i = static_cast<int>(rng() % maxpartner);
            if (model.in_use(i) && !model.configured(i)) {
                model.configure(i);
                make_configured(&ntpv4::partner[i], &cp);
            }
            continue;
        }
        if (r < 20) {
            int i = static_cast<int>(rng() % maxpartner);
            if (model.in_use(i)) {
                // Read before the release zeroes it: the address tells which bucket to compare.
                uint32_t gone = ntpv4::partner[i].ip;
                model.release(i);
                DeletePartner(evContext{}, &ntpv4::partner[i]);
                ASSERT_TRUE(model.same_as_daemon(gone)) << "step " << step;
            }
            continue;
        }
        time_t when = r < 40 ? 0 : sec;
        // Model and daemon get the same time and address, and the slot number must agree too, with
        // -1 standing for a null partner.
        int want = model.lookup(when, ip);
        struct partner *p = LookupPartner(evContext{}, when, ip);
        ASSERT_EQ(p ? index(p) : -1, want) << "step " << step;
        ASSERT_TRUE(model.same_as_daemon(ip)) << "step " << step;
        if (step % 1000 == 0) {
            ASSERT_TRUE(model.same_lru()) << "step " << step;
        }
    }
    EXPECT_TRUE(model.same_lru());
}

} // namespace
