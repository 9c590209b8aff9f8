// Partner table: every remote host the module exchanges packets with has a
// slot in a fixed array inside the status file, found through a small hash
// table on its IPv4 address.  Anonymous partners sit on an LRU list and are
// reclaimed after a day of silence, or when the table is full; partners of a
// configured server are never reclaimed that way.  The size is fixed, so a
// flood of distinct client addresses recycles slots instead of growing.
#include "ntpv4.h"

#include <err.h>
#include <stdlib.h>
#include <string.h>

namespace ntpv4 {

namespace {

struct partner_list &bucket(uint32_t ip) { return hash[ip % static_cast<uint32_t>(nhash)]; }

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
    if (hash && links && !partner)
        partner = static_cast<struct partner *>(
            shmem_alloc(maxpartner * sizeof(struct partner), SHMEM_TAG_PART));
    if (!hash || !links || !partner) {
        warnx("Could not allocate memory.");
        return -1;
    }
    LIST_INIT(&freelist);
    TAILQ_INIT(&lrulist);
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
    if (partner_table(ctx, false) < 0)
        return nullptr; // the slots could not be had: an empty table

    struct partner_list &h = bucket(ip);
    struct partner_link *l = LIST_FIRST(&h);
    while (l) {
        struct partner_link *nx = LIST_NEXT(l, hash);
        if (l->ip == ip) {
            if (l != LIST_FIRST(&h)) {
                LIST_REMOVE(l, hash);
                LIST_INSERT_HEAD(&h, l, hash);
            }
            if (!l->configured) {
                TAILQ_REMOVE(&lrulist, l, lru);
                TAILQ_INSERT_TAIL(&lrulist, l, lru);
            }
            if (sec)
                set_last(l, sec);
            return l->slot;
        }
        if (sec && !l->configured && silent(l->last, sec))
            DeletePartner(ctx, l->slot);
        l = nx;
    }

    if (LIST_EMPTY(&freelist) && !TAILQ_EMPTY(&lrulist))
        DeletePartner(ctx, TAILQ_FIRST(&lrulist)->slot);
    if (LIST_EMPTY(&freelist))
        return nullptr; // every slot belongs to a configured server

    l = LIST_FIRST(&freelist);
    LIST_REMOVE(l, hash);
    struct partner *p = l->slot;
    p->flag &= ~PARTNER_F_FRESH;
    p->ip = l->ip = ip;
    p->generation++;
    npartner++;
    LIST_INSERT_HEAD(&h, l, hash);
    TAILQ_INSERT_TAIL(&lrulist, l, lru);
    if (sec)
        set_last(l, sec);
    return p;
}

void DeletePartner(evContext ctx, struct partner *pp)
{
    struct partner_link *l = plink(pp);
    LIST_REMOVE(l, hash);
    if (l->configured) {
        evClearTimer(ctx, l->tid);
        LIST_REMOVE(l, config);
    } else {
        TAILQ_REMOVE(&lrulist, l, lru);
    }
    free(l->cookie);

    uint32_t generation = pp->generation;
    memset(pp, 0, sizeof(*pp));
    pp->generation = generation + 1;
    *l = {};
    l->slot = pp;
    LIST_INSERT_HEAD(&freelist, l, hash);
    npartner--;
}

bool partner_expired(const struct partner *p, time_t sec) { return silent(p->last, sec); }

void partner_set_addr(struct partner *p, const struct sockaddr_in *sa)
{
    struct partner_link *l = plink(p);
    l->addr = *sa;
    p->addr.len = sizeof(struct partner_addr);
    p->addr.family = static_cast<uint8_t>(sa->sin_family);
    p->addr.port = sa->sin_port;
    p->addr.addr = sa->sin_addr.s_addr;
    memset(p->addr.zero, 0, sizeof(p->addr.zero));
}

void partner_reset(void)
{
    if (links)
        for (int i = 0; i < maxpartner; i++)
            free(links[i].cookie);
    free(links);
    free(hash);
    links = nullptr;
    hash = nullptr;
    partner = nullptr;
    npartner = 0;
    table_failed = false;
    LIST_INIT(&freelist);
    TAILQ_INIT(&lrulist);
}

} // namespace ntpv4
