// Timers: a binary min-heap of slot indices ordered by due time, then by
// arming order; every timer knows its heap position, so clearing and
// re-arming are O(log n).
#include "ev_internal.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <utility>

namespace ev {

namespace {

// Runs callbacks in due order from c.heap, whose entries are indices of slots in c.timers.
// evSetTimer fills a slot and pushes it; run_due_timers hands the earliest to dispatch_timer,
// which takes it out of the heap for the length of its callback and afterwards re-arms or releases
// it. Meanwhile c.running names the slot, and evClearTimer and evResetTimer, called on that timer,
// leave word in c.running or c.running_reset instead of touching the heap.
bool earlier(Context &c, uint32_t a, uint32_t b)
{
    const Timer &x = c.timers.at(a), &y = c.timers.at(b);
    if (before(x.due, y.due))
        return true;
    if (before(y.due, x.due))
        return false;
    return x.seq < y.seq;
}

// Heap entry and heap_pos are written together, since heap_remove finds the entry through
// heap_pos.
void place(Context &c, size_t pos, uint32_t idx)
{
    c.heap[pos] = idx;
    c.timers.at(idx).heap_pos = static_cast<int>(pos);
}

void sift_up(Context &c, size_t pos)
{
    // idx is held aside while later parents move down, and written once its position is known.
    uint32_t idx = c.heap[pos];
    while (pos > 0) {
        size_t parent = (pos - 1) / 2;
        if (!earlier(c, idx, c.heap[parent]))
            break;
        place(c, pos, c.heap[parent]);
        pos = parent;
    }
    place(c, pos, idx);
}

void sift_down(Context &c, size_t pos)
{
    uint32_t idx = c.heap[pos];
    size_t n = c.heap.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(c, c.heap[child + 1], c.heap[child]))
            ++child;
        if (!earlier(c, c.heap[child], idx))
            break;
        place(c, pos, c.heap[child]);
        pos = child;
    }
    place(c, pos, idx);
}

/* The heap already has room (see reserve_heap), so arming never throws. */
void heap_push(Context &c, uint32_t idx)
{
    Timer &t = c.timers.at(idx);
    // A fresh number at each arming puts a re-armed timer behind others with the same due time.
    t.seq = c.next_seq++;
    c.heap.push_back(idx);
    sift_up(c, c.heap.size() - 1);
}

void heap_remove(Context &c, uint32_t idx)
{
    Timer &t = c.timers.at(idx);
    if (t.heap_pos < 0)
        return;
    size_t pos = static_cast<size_t>(t.heap_pos);
    t.heap_pos = -1;
    uint32_t last = c.heap.back();
    c.heap.pop_back();
    // The last entry fills the gap and may have to move either way. With due times 1, 10, 2, 11,
    // 12, 3, 4, removing 11 puts 4 below 10, so it rises. If the removed entry was itself the
    // last, nothing is left to do.
    if (pos < c.heap.size()) {
        place(c, pos, last);
        sift_up(c, pos);
        sift_down(c, static_cast<size_t>(c.timers.at(last).heap_pos));
    }
}

// Called after normalise, so a negative interval shows in tv_sec: {0, -1} has become {-1,
// 999999999} and is refused.
bool valid_interval(const timespec &inter)
{
    return inter.tv_sec >= 0 && inter.tv_nsec >= 0 && inter.tv_nsec < NS_PER_SEC;
}

/* due {0,0} is the conventional "now". */
timespec resolve_due(timespec due)
{
    due = normalise(due);
    return is_zero(due) ? backend().now() : due;
}

void dispatch_timer(Context &c, uint32_t idx, timespec now)
{
    Timer &t = c.timers.at(idx);
    const evTimerFunc func = t.func;
    void *const uap = t.uap;
    const timespec due = t.due, inter = t.inter;
    // Leaves the heap before the call, but the slot stays allocated, so the callback can still use
    // its own timer ID.
    heap_remove(c, idx);
    c.running = idx;
    c.running_reset = false;
    if (debugging(c)) {
        char buf[32];
        debug_line(c, "timer %s due %lld.%09ld%s", func_name(reinterpret_cast<const void *>(func), buf, sizeof buf),
                   static_cast<long long>(due.tv_sec), due.tv_nsec, is_zero(inter) ? "" : " periodic");
    }
    ++c.depth;
    func(wrap(&c), uap, due, inter);
    --c.depth;
    // evClearTimer has set running to -1 and released the slot, which may already belong to a new
    // timer, so it is not touched.
    if (c.running != static_cast<int64_t>(idx))
        return; /* cleared by its own callback */
    c.running = -1;
    Timer &after = c.timers.at(idx);
    if (!is_zero(after.inter)) {
        // A timer due at 10 with interval 5 that runs at 12 is next due at 15 with rate, at 17
        // without.
        after.due = evAddTime(after.rate ? after.due : now, after.inter);
        heap_push(c, idx);
    } else if (c.running_reset) {
        heap_push(c, idx);
    } else {
        c.timers.release(idx);
    }
}

} // namespace

bool timers_empty(const Context &c) { return c.timers.count() == 0; }

// Points into the slot itself, so the value has to be read before any timer is changed.
const timespec *next_due(const Context &c)
{
    if (c.heap.empty())
        return nullptr;
    return &const_cast<Context &>(c).timers.at(c.heap[0]).due;
}

void run_due_timers(Context &c, timespec now)
{
    /* Bounded by the timers armed at the start, so a timer re-armed into
     * the past cannot keep the descriptors waiting forever. */
    size_t budget = c.heap.size();
    while (budget-- > 0 && !c.heap.empty()) {
        uint32_t idx = c.heap[0];
        if (before(now, c.timers.at(idx).due))
            break;
        dispatch_timer(c, idx, now);
    }
}

void free_all_timers(Context &c)
{
    c.heap.clear();
    c.running = -1;
}

// The live timer behind an ID (ENOENT for a stale or foreign one).
Timer *find_timer(evContext ctx, evTimerID id, Context **cp)
{
    Context *c = get(ctx);
    if (!c)
        return nullptr;
    Timer *t = c->timers.find(id.opaque);
    if (!t)
        errno = ENOENT;
    *cp = c;
    return t;
}

} // namespace ev

using ev::Context;

extern "C" {

int evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
               struct timespec inter, evTimerID *id)
{
    Context *c = ev::get(ctx);
    if (!c)
        return -1;
    inter = ev::normalise(inter);
    if (!func || !ev::valid_interval(inter)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t idx;
    try {
        /* Room in the heap for every timer, reserved now so that re-arming
         * after a callback cannot fail. */
        c->heap.reserve(c->timers.count() + 1);
        idx = c->timers.alloc();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    ev::Timer &t = c->timers.at(idx);
    t.func = func;
    t.uap = uap;
    t.due = ev::resolve_due(due);
    t.inter = inter;
    ev::heap_push(*c, idx);
    if (id)
        id->opaque = c->timers.id(idx);
    return 0;
}

int evClearTimer(evContext ctx, evTimerID id)
{
    Context *c;
    ev::Timer *t = ev::find_timer(ctx, id, &c);
    if (!t)
        return -1;
    uint32_t idx = ev::id_index(id.opaque);
    // A running timer is not in the heap; -1 tells dispatch_timer that the slot is gone.
    if (c->running == static_cast<int64_t>(idx))
        c->running = -1;
    else
        ev::heap_remove(*c, idx);
    c->timers.release(idx);
    return 0;
}

int evResetTimer(evContext ctx, evTimerID id, evTimerFunc func, void *uap,
                 struct timespec due, struct timespec inter)
{
    Context *c;
    ev::Timer *t = ev::find_timer(ctx, id, &c);
    if (!t)
        return -1;
    // Checked before anything is changed, so on EINVAL the timer goes on as before.
    inter = ev::normalise(inter);
    if (!func || !ev::valid_interval(inter)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t idx = ev::id_index(id.opaque);
    t->func = func;
    t->uap = uap;
    t->due = ev::resolve_due(due);
    t->inter = inter;
    if (c->running == static_cast<int64_t>(idx)) {
        // dispatch_timer pushes it after the callback; a push here as well would put it in the
        // heap twice.
        c->running_reset = true;
    } else {
        ev::heap_remove(*c, idx);
        ev::heap_push(*c, idx);
    }
    return 0;
}

int evConfigTimer(evContext ctx, evTimerID id, const char *param, int)
{
    Context *c;
    ev::Timer *t = ev::find_timer(ctx, id, &c);
    if (!t)
        return -1;
    // Takes effect when the timer is next re-armed after a callback; the due time already in the
    // heap stays.
    if (param && strcmp(param, "rate") == 0) {
        t->rate = true;
    } else if (param && strcmp(param, "interval") == 0) {
        t->rate = false;
    } else {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

} // extern "C"
