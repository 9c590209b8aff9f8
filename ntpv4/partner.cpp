// Partner table: every remote host the module exchanges packets with has a
// slot in a fixed array inside the status file, found through a small hash
// table on its address (IPv4 or IPv6).  Anonymous partners sit on an LRU list and are
// reclaimed after a day of silence, or when the table is full; partners of a
// configured server are never reclaimed that way.  The size is fixed, so a
// flood of distinct client addresses recycles slots instead of growing.
#include "ntpv4.h"

#include <err.h>
#include <stdlib.h>
#include <string.h>

namespace ntpv4 {

namespace {

// The four words of an address folded into one; an IPv4 address is its
// own fold, so its bucket is the address modulo the bucket count.
uint32_t fold(const peer_key &k)
{
    if (key_is_ipv4(k))
        return key_ipv4_of(k);
    uint32_t w[4];
    memcpy(w, k.b, sizeof(w));
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}

uint32_t bucket_of(const peer_key &k) { return fold(k) % static_cast<uint32_t>(nhash); }

uint32_t index_home(const peer_key &k) { return (fold(k) * 2654435761U) >> 17 & (INDEX_SIZE - 1); }

struct partner_link *index_find(const peer_key &k)
{
    for (uint32_t i = index_home(k);; i = (i + 1) & (INDEX_SIZE - 1)) {
        if (ipindex[i].link < 0)
            return nullptr;
        if (ipindex[i].key == k)
            return &links[ipindex[i].link];
    }
}

void index_add(const peer_key &k, int32_t link)
{
    uint32_t i = index_home(k);
    while (ipindex[i].link >= 0)
        i = (i + 1) & (INDEX_SIZE - 1);
    ipindex[i] = {k, link};
}

// Removes an entry and moves later ones of its probe run back into the gap,
// so that every entry stays reachable from its home position.
void index_del(const peer_key &k)
{
    uint32_t i = index_home(k);
    while (ipindex[i].link >= 0 && ipindex[i].key != k)
        i = (i + 1) & (INDEX_SIZE - 1);
    if (ipindex[i].link < 0)
        return;
    for (uint32_t j = (i + 1) & (INDEX_SIZE - 1); ipindex[j].link >= 0; j = (j + 1) & (INDEX_SIZE - 1)) {
        uint32_t home = index_home(ipindex[j].key);
        // j may move to i unless its home lies cyclically in (i, j].
        bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            ipindex[i] = ipindex[j];
            i = j;
        }
    }
    ipindex[i].link = -1;
}

void index_clear()
{
    for (uint32_t i = 0; i < INDEX_SIZE; i++)
        ipindex[i].link = -1;
    for (int b = 0; b < nhash; b++)
        bucket_oldest[b] = INT64_MAX;
}

void lower_bound_of(uint32_t b, int64_t last)
{
    if (last < bucket_oldest[b])
        bucket_oldest[b] = last;
}

// The exact bound of a bucket, after a walk.
void recompute_bound(uint32_t b)
{
    int64_t oldest = INT64_MAX;
    struct partner_link *l;
    LIST_FOREACH(l, &hash[b], hash)
        if (!l->configured && l->last < oldest)
            oldest = l->last;
    bucket_oldest[b] = oldest;
}

// The slots live in the status file.  While it cannot grow (its file system
// full) the table stays empty and datagrams find no slot; setting it up is
// tried again at most every TABLE_RETRY seconds on their behalf, so that a
// flood of datagrams is no flood of attempts and warnings.
constexpr time_t TABLE_RETRY = 10;
bool table_failed = false;
struct timespec table_failed_at;

bool silent(int32_t last, time_t sec)
{
    return static_cast<int64_t>(last) + timeout < static_cast<int64_t>(sec);
}

void set_last(struct partner_link *l, time_t sec)
{
    l->last = l->slot->last = static_cast<int32_t>(sec);
}

} // namespace

int partner_table(evContext ctx, bool now)
{
    if (partner)
        return 0;
    if (!now && table_failed &&
        evCmpTime(evNowTime(), evAddTime(table_failed_at, evConsTime(TABLE_RETRY, 0))) < 0)
        return -1;
    if (InitPartner(ctx) == 0)
        return 0;
    table_failed = true;
    table_failed_at = evNowTime();
    return -1;
}

int InitPartner(evContext)
{
    if (!hash)
        hash = static_cast<struct partner_list *>(calloc(nhash, sizeof(struct partner_list)));
    if (!links)
        links = static_cast<struct partner_link *>(calloc(maxpartner, sizeof(struct partner_link)));
    if (!ipindex)
        ipindex = static_cast<struct index_entry *>(calloc(INDEX_SIZE, sizeof(struct index_entry)));
    if (!bucket_oldest)
        bucket_oldest = static_cast<int64_t *>(calloc(nhash, sizeof(int64_t)));
    if (hash && links && ipindex && bucket_oldest && !partner)
        partner = static_cast<struct partner *>(
            shmem_alloc(maxpartner * sizeof(struct partner), SHMEM_TAG_PART));
    if (!hash || !links || !ipindex || !bucket_oldest || !partner) {
        warnx("Could not allocate memory.");
        return -1;
    }
    index_clear();
    LIST_INIT(&freelist);
    TAILQ_INIT(&lrulist);
    nclients = 0;
    ntpstat_table();
    // Pushed from the top down, so slots go out in index order.
    for (int i = maxpartner - 1; i >= 0; i--) {
        partner[i].generation = 0;
        partner[i].flag = PARTNER_F_FRESH;
        links[i] = {};
        links[i].slot = &partner[i];
        LIST_INSERT_HEAD(&freelist, &links[i], hash);
    }
    return 0;
}

struct partner *LookupPartner(evContext ctx, time_t sec, uint32_t ip)
{
    return lookup_partner(ctx, sec, key_ipv4(ip));
}

struct partner *lookup_partner(evContext ctx, time_t sec, const peer_key &key)
{
    if (partner_table(ctx, false) < 0)
        return nullptr; // the slots could not be had: an empty table

    uint32_t b = bucket_of(key);
    struct partner_list &h = hash[b];
    struct partner_link *l;
    bool walked = sec != 0 && bucket_oldest[b] < static_cast<int64_t>(sec) - timeout;
    if (!walked) {
        // Nothing in this bucket can have been silent too long.
        l = index_find(key);
    } else {
        l = LIST_FIRST(&h);
        while (l && l->key != key) {
            struct partner_link *nx = LIST_NEXT(l, hash);
            if (!l->configured && silent(l->last, sec))
                DeletePartner(ctx, l->slot);
            l = nx;
        }
    }
    if (l) {
        if (l != LIST_FIRST(&h)) {
            LIST_REMOVE(l, hash);
            LIST_INSERT_HEAD(&h, l, hash);
        }
        if (!l->configured) {
            TAILQ_REMOVE(&lrulist, l, lru);
            TAILQ_INSERT_TAIL(&lrulist, l, lru);
        }
        if (sec) {
            set_last(l, sec);
            if (!l->configured)
                lower_bound_of(b, sec);
        }
        if (walked)
            recompute_bound(b);
        return l->slot;
    }
    if (walked)
        recompute_bound(b);

    if (LIST_EMPTY(&freelist) && !TAILQ_EMPTY(&lrulist))
        DeletePartner(ctx, TAILQ_FIRST(&lrulist)->slot);
    if (LIST_EMPTY(&freelist))
        return nullptr; // every slot belongs to a configured server

    l = LIST_FIRST(&freelist);
    LIST_REMOVE(l, hash);
    struct partner *p = l->slot;
    p->flag &= ~PARTNER_F_FRESH;
    l->key = key;
    p->ip = key_is_ipv4(key) ? key_ipv4_of(key) : 0;
    p->generation++;
    npartner++;
    LIST_INSERT_HEAD(&h, l, hash);
    TAILQ_INSERT_TAIL(&lrulist, l, lru);
    nclients++;
    ntpstat_table();
    index_add(key, static_cast<int32_t>(l - links));
    if (sec)
        set_last(l, sec);
    lower_bound_of(b, l->last);
    return p;
}

struct partner *find_partner(const peer_key &key)
{
    if (!partner)
        return nullptr;
    struct partner_link *l = index_find(key);
    return l ? l->slot : nullptr;
}

void DeletePartner(evContext ctx, struct partner *pp)
{
    struct partner_link *l = plink(pp);
    LIST_REMOVE(l, hash);
    index_del(l->key);
    if (l->configured) {
        if (l->tid.opaque) // none after a server refused us
            evClearTimer(ctx, l->tid);
        LIST_REMOVE(l, config);
    } else {
        TAILQ_REMOVE(&lrulist, l, lru);
        nclients--;
    }
    free(l->cookie);

    uint32_t generation = pp->generation;
    memset(pp, 0, sizeof(*pp));
    pp->generation = generation + 1;
    *l = {};
    l->slot = pp;
    LIST_INSERT_HEAD(&freelist, l, hash);
    npartner--;
    ntpstat_table();
}

bool partner_expired(const struct partner *p, time_t sec) { return silent(p->last, sec); }

void partner_set_addr(struct partner *p, const union sockname &sa)
{
    struct partner_link *l = plink(p);
    l->addr = sa;
    memset(&p->addr, 0, sizeof(p->addr));
    memset(p->address, 0, sizeof(p->address));
    p->family = sa.sa.sa_family;
    if (sa.sa.sa_family == AF_INET6) {
        p->addr.family = AF_INET6;
        p->port = sa.in6.sin6_port;
        memcpy(p->address, &sa.in6.sin6_addr, 16);
        return;
    }
    p->addr.len = sizeof(struct partner_addr);
    p->addr.family = static_cast<uint8_t>(sa.in.sin_family);
    p->addr.port = p->port = sa.in.sin_port;
    p->addr.addr = sa.in.sin_addr.s_addr;
    memcpy(p->address, &sa.in.sin_addr, 4);
}

void partner_reset(void)
{
    if (links)
        for (int i = 0; i < maxpartner; i++)
            free(links[i].cookie);
    free(links);
    free(hash);
    free(ipindex);
    free(bucket_oldest);
    links = nullptr;
    hash = nullptr;
    ipindex = nullptr;
    bucket_oldest = nullptr;
    partner = nullptr;
    npartner = 0;
    nclients = 0;
    table_failed = false;
    LIST_INIT(&freelist);
    TAILQ_INIT(&lrulist);
}

} // namespace ntpv4
