// The simulated-time backend.  Time stands still while descriptors are
// ready; when none is, it jumps to the next due timer.  Descriptors are
// polled (one zero-timeout epoll_wait) before each jump, and otherwise only
// every few turns, so runs of timers due at one instant cost no system
// calls.  Without timers the loop blocks on the descriptors for real.
#include "ev_internal.h"
#include "evsim.h"

#include <errno.h>

namespace ev {

namespace {

struct SimClock {
    bool active = false;
    timespec start{};
    timespec now{};
    void (*hook)(timespec, void *) = nullptr;
    void *hook_arg = nullptr;
};
SimClock sim;

constexpr unsigned POLL_EVERY = 64;
/* Turns that always-ready descriptors (regular files, /dev/null) hold time
 * at one instant before it moves on to the next timer anyway.  On the real
 * clock time passes while the loop keeps serving such a descriptor; held
 * for ever, simulated time would stop and the run never end. */
constexpr unsigned HOLD_TURNS = 1024;

timespec sim_now() { return sim.now; }

void advance(const timespec &by)
{
    sim.now = evAddTime(sim.now, by);
    if (sim.hook)
        sim.hook(sim.now, sim.hook_arg);
}

int sim_wait(Context &c, const timespec *timeout)
{
    if (c.always_ready_watches > 0) {
        c.idle_turns = 0;
        if (poll_epoll(c, 0) < 0)
            return -1;
        if (c.nevents > 0 || !timeout || is_zero(*timeout) || ++c.held_turns < HOLD_TURNS)
            return 0;
        c.held_turns = 0;
        advance(*timeout);
        return 0;
    }
    if (!timeout)
        return poll_epoll(c, -1);
    const bool zero = is_zero(*timeout);
    if (zero && c.always_ready_watches == 0 && ++c.idle_turns < POLL_EVERY) {
        c.nevents = 0;
        return 0;
    }
    c.idle_turns = 0;
    if (poll_epoll(c, 0) < 0)
        return -1;
    if (c.nevents == 0 && !zero)
        advance(*timeout);
    return 0;
}

} // namespace

const Backend sim_backend = {sim_now, sim_wait};

bool sim_active() { return sim.active; }

} // namespace ev

extern "C" {

void evSimEnable(struct timespec start)
{
    ev::sim.active = true;
    ev::sim.start = ev::normalise(start);
    ev::sim.now = ev::sim.start;
}

void evSimDisable(void) { ev::sim.active = false; }

int evSimActive(void) { return ev::sim.active ? 1 : 0; }

struct timespec evSimElapsed(void)
{
    if (!ev::sim.active)
        return timespec{};
    return evSubTime(ev::sim.now, ev::sim.start);
}

void evSimSetHook(void (*hook)(struct timespec now, void *arg), void *arg)
{
    ev::sim.hook = hook;
    ev::sim.hook_arg = arg;
}

/* Timers due before `until` run; time then stands at `until`, and timers due
 * exactly then are left for the next call. */
int evSimRunUntil(evContext ctx, struct timespec until)
{
    ev::Context *c = ev::get_idle(ctx);
    if (!c)
        return -1;
    if (!ev::sim.active) {
        errno = EINVAL;
        return -1;
    }
    until = ev::normalise(until);
    while (ev::before(ev::sim.now, until)) {
        int rc = ev::run_turn(*c, &until);
        if (rc < 0)
            return -1;
        if (rc == 1)
            break;
    }
    return 0;
}

} // extern "C"
