/* Private state of the event library: contexts, timers, watches, listeners
 * and the backend seam between the loop and its clock/waiting. */
#ifndef HORLO_EV_INTERNAL_H
#define HORLO_EV_INTERNAL_H

#include "eventlib.h"
#include "evbackend.h"

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ev {


/* Time arithmetic on normalised timespecs (nsec in [0, 1e9)). */
timespec normalise(timespec t);
inline bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
inline bool is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }
inline bool is_negative(const timespec &t) { return t.tv_sec < 0; }

/* The time base of the timers (evNowTime without the simulated clock). */
timespec base_now();

/* Identifiers are a slot index plus a generation, so a stale or foreign
 * identifier is detected instead of touching freed memory.  The generation
 * starts at 1: a valid identifier is never NULL. */
static_assert(sizeof(void *) == 8, "identifiers pack index and generation into a pointer");

inline void *encode_id(uint32_t index, uint32_t gen)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(gen) << 32) | index);
}
inline uint32_t id_index(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t id_gen(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 32); }

template <typename T> class SlotTable {
public:
    /* Returns the index of a fresh slot (may reallocate: never keep a
     * reference across this call or across a callback). */
    uint32_t alloc()
    {
        uint32_t i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else {
            slots_.emplace_back();
            i = static_cast<uint32_t>(slots_.size() - 1);
        }
        Slot &s = slots_[i];
        uint32_t gen = s.gen;
        s.value = T{};
        s.gen = gen;
        s.used = true;
        ++count_;
        return i;
    }
    void release(uint32_t i)
    {
        Slot &s = slots_[i];
        s.used = false;
        if (++s.gen == 0)
            s.gen = 1;
        free_.push_back(i);
        --count_;
    }
    /* The live slot an identifier names, or nullptr. */
    T *find(const void *id)
    {
        if (!id)
            return nullptr;
        uint32_t i = id_index(id);
        if (i >= slots_.size() || !slots_[i].used || slots_[i].gen != id_gen(id))
            return nullptr;
        return &slots_[i].value;
    }
    T &at(uint32_t i) { return slots_[i].value; }
    bool live(uint32_t i) const { return i < slots_.size() && slots_[i].used; }
    void *id(uint32_t i) const { return encode_id(i, slots_[i].gen); }
    size_t count() const { return count_; }
    size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        T value{};
        uint32_t gen = 1;
        bool used = false;
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    size_t count_ = 0;
};

struct Timer {
    evTimerFunc func = nullptr;
    void *uap = nullptr;
    timespec due{};
    timespec inter{};
    uint64_t seq = 0;    /* insertion order: equal due times run first-in first-out */
    int heap_pos = -1;   /* -1 while not armed (running) */
    bool rate = false;
};

struct Watch {
    int fd = -1;
    int mask = 0;
    evFileFunc func = nullptr;
    void *uap = nullptr;
};

/* Everything the library knows about one descriptor. */
struct FdState {
    std::vector<uint32_t> watches; /* slot indices into Context::watches */
    int mask = 0;                  /* union of the watches' masks */
    uint32_t serial = 0;           /* tags epoll events of this registration */
    bool always_ready = false;     /* epoll refused it (regular file, /dev/null) */
    bool backend_owned = false;    /* served by the backend, not the kernel */
    bool set_nonblock = false;     /* we added O_NONBLOCK and restore it */
    dev_t dev = 0;                 /* identity of the open file, so flags */
    ino_t ino = 0;                 /* are only restored on the same file */
};

struct Conn {
    int fd = -1;
    evConnFunc func = nullptr;
    void *uap = nullptr;
    evFileID file{};
    evTimerID resume{};
    bool paused = false;
};

struct Context {
    uint32_t magic = MAGIC;
    static constexpr uint32_t MAGIC = 0x65764354;

    SlotTable<Timer> timers;
    std::vector<uint32_t> heap; /* min-heap of timer slot indices */
    uint64_t next_seq = 0;

    /* The timer whose callback runs now, or -1; set to -1 when the callback
     * clears it.  `running_reset` records an evResetTimer from inside. */
    int64_t running = -1;
    bool running_reset = false;

    SlotTable<Watch> watches;
    std::unordered_map<int, FdState> fds;
    int epfd = -1;
    uint32_t next_serial = 1;
    size_t epoll_fds = 0;         /* descriptors registered with epoll */
    size_t always_ready_watches = 0;
    std::vector<epoll_event> events;
    int nevents = 0;

    SlotTable<Conn> conns;

    int debug = 0;
    FILE *debug_out = nullptr;
    int depth = 0;             /* > 0 while dispatching */
};

Context *get(evContext ctx);
/* The context, if no callback of it is running (EBUSY otherwise): freeing it
 * or entering its loop again would pull the loop's state away beneath it. */
Context *get_idle(evContext ctx);
inline evContext wrap(Context *c) { return evContext{c}; }

/* Debug lines for the operator. */
bool debugging(const Context &c);
void debug_line(Context &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const char *func_name(const void *fn, char *buf, size_t len);

/* Timers. */
bool timers_empty(const Context &c);
const timespec *next_due(const Context &c);
void run_due_timers(Context &c, timespec now);
void free_all_timers(Context &c);

/* Watches. */
int dispatch_events(Context &c);
void release_all_watches(Context &c);

/* The backend in use (evbackend.h). */
const ev_backend &backend();

/* Epoll's view of a watch mask, and the tag of a registration's events. */
inline uint32_t to_epoll(int mask)
{
    uint32_t e = 0;
    if (mask & EV_READ)
        e |= EPOLLIN;
    if (mask & EV_WRITE)
        e |= EPOLLOUT;
    if (mask & EV_EXCEPT)
        e |= EPOLLPRI;
    return e;
}
inline uint64_t tag(uint32_t serial, int fd) { return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd); }

/* One turn of the loop; `limit` bounds how far time may move.  Returns 1
 * when the limit is reached, 0 after a turn, -1 on error. */
int run_turn(Context &c, const timespec *limit);

} // namespace ev

#endif
