// The event library's simulated-time backend.  Time stands still while
// descriptors are ready; when none is, it jumps to the next due timer, to
// the instant a simulated serial port next becomes readable or to the
// arrival of the next datagram of the simulated network, whichever comes
// first.  The kernel's descriptors are looked at (one zero-timeout
// epoll_wait) before each jump, and otherwise only every few turns, so runs
// of timers due at one instant cost no system calls.  Without timers and
// simulated ports the loop blocks on the kernel's descriptors for real.
#include "evsim.h"

#include <errno.h>

#include "evbackend.h"
#include "simnet.h"
#include "simserial.h"

namespace {

struct SimClock {
    bool active = false;
    timespec start{};
    timespec now{};
    void (*hook)(timespec, void *) = nullptr;
    void *hook_arg = nullptr;
    unsigned idle_turns = 0;  // turns since the kernel's descriptors were looked at
    unsigned held_turns = 0;  // turns held at one instant by ready descriptors
    timespec held_at{};
};
SimClock sim;

constexpr unsigned POLL_EVERY = 64;
/* Turns that ready descriptors -- always-ready ones (regular files,
 * /dev/null), a simulated port its reader leaves unread -- hold time at one
 * instant before it moves on anyway.  On the real clock time passes while
 * the loop keeps serving such a descriptor; held for ever, simulated time
 * would stop and the run never end. */
constexpr unsigned HOLD_TURNS = 1024;
constexpr timespec ZERO{};

bool before(const timespec &a, const timespec &b) { return evCmpTime(a, b) < 0; }
bool is_zero(const timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

timespec sim_now() { return sim.now; }

void advance(const timespec &by)
{
    sim.now = evAddTime(sim.now, by);
    if (sim.hook)
        sim.hook(sim.now, sim.hook_arg);
}

// The wait, bound by the instant the next simulated port becomes readable
// or the next datagram arrives.
const timespec *bound_by_ports(const timespec *timeout, timespec &bound)
{
    timespec next, datagram;
    const bool port = simserial_next_ready(&next) != 0;
    const bool net = simnet_next_ready(&datagram) != 0;
    if (!port && !net)
        return timeout;
    if (!port || (net && before(datagram, next)))
        next = datagram;
    timespec d = evSubTime(next, sim.now);
    if (d.tv_sec < 0)
        d = ZERO;
    if (timeout && !before(d, *timeout))
        return timeout;
    bound = d;
    return &bound;
}

// Counts the turns time has stood at this instant.
bool held_too_long()
{
    if (evCmpTime(sim.held_at, sim.now) != 0) {
        sim.held_at = sim.now;
        sim.held_turns = 0;
    }
    return ++sim.held_turns >= HOLD_TURNS;
}

int sim_wait(evContext ctx, const timespec *timeout)
{
    const int posted = simserial_post_ready(ctx) + simnet_post_ready(ctx);
    timespec bound;
    timeout = bound_by_ports(timeout, bound);
    const bool always = evAlwaysReady(ctx) > 0;
    if (posted > 0 || always) {
        if (always || ++sim.idle_turns >= POLL_EVERY) {
            sim.idle_turns = 0;
            if (evWaitKernel(ctx, &ZERO) < 0)
                return -1;
        }
        if (evEventsCollected(ctx) > posted || !timeout || is_zero(*timeout) || !held_too_long())
            return 0;
        advance(*timeout);
        return 0;
    }
    if (!timeout)
        return evWaitKernel(ctx, nullptr);
    const bool zero = is_zero(*timeout);
    if (zero && ++sim.idle_turns < POLL_EVERY)
        return 0;
    sim.idle_turns = 0;
    if (evWaitKernel(ctx, &ZERO) < 0)
        return -1;
    if (evEventsCollected(ctx) == 0 && !zero)
        advance(*timeout);
    return 0;
}

int sim_owns(int fd) { return simserial_owns(fd) || simnet_owns(fd); }

const ev_backend sim_backend = {sim_now, sim_wait, sim_owns};

} // namespace

extern "C" {

void evSimEnable(struct timespec start)
{
    sim.active = true;
    sim.start = evAddTime(start, ZERO);
    sim.now = sim.start;
    evUseBackend(&sim_backend);
}

void evSimDisable(void)
{
    sim.active = false;
    evUseBackend(nullptr);
}

int evSimActive(void) { return sim.active ? 1 : 0; }

struct timespec evSimElapsed(void)
{
    if (!sim.active)
        return timespec{};
    return evSubTime(sim.now, sim.start);
}

void evSimSetHook(void (*hook)(struct timespec now, void *arg), void *arg)
{
    sim.hook = hook;
    sim.hook_arg = arg;
}

/* Timers due before `until` run; time then stands at `until`, and timers due
 * exactly then are left for the next call. */
int evSimRunUntil(evContext ctx, struct timespec until)
{
    if (!sim.active) {
        errno = EINVAL;
        return -1;
    }
    until = evAddTime(until, ZERO);
    while (before(sim.now, until)) {
        int rc = evRunTurn(ctx, &until);
        if (rc < 0)
            return -1;
        if (rc == 1)
            break;
    }
    return 0;
}

} // extern "C"
