// The main loop: wait for the earlier of the next due timer and descriptor
// readiness, run the due timers, then the descriptor callbacks.
#include "ev_internal.h"

#include <errno.h>

namespace ev {

namespace {

// Runs the loop turn by turn: run_turn derives a timeout from the next due timer and an optional
// limit, waits in the backend, then runs timers and descriptor callbacks. The limit is a point in
// time, not a duration. A turn returns 0 when done, 1 once the limit has passed and -1 on an
// error, which is what ends evMainLoop.
timespec until_due(timespec due, timespec now)
{
    timespec d = evSubTime(due, now);
    return is_negative(d) ? timespec{} : d;
}

} // namespace

int run_turn(Context &c, const timespec *limit)
{
    if (timers_empty(c) && c.watches.count() == 0) {
        errno = ENOENT;
        return -1;
    }
    const ev_backend &b = backend();
    timespec now = b.now();
    timespec timeout{};
    bool bounded = true;
    if (const timespec *due = next_due(c))
        timeout = until_due(*due, now);
    else
        bounded = false;
    if (limit) {
        const timespec left = until_due(*limit, now);
        // The shorter wait wins: a timer due in 5 s and a limit in 2 s give 2 s.
        if (!bounded || before(left, timeout))
            timeout = left;
        bounded = true;
    }
    c.nevents = 0;
    if (b.wait(wrap(&c), bounded ? &timeout : nullptr) < 0)
        return -1;
    now = b.now();
    // Past the limit, descriptors already reported are still served, but due timers are left for a
    // later turn.
    if (limit && !before(now, *limit)) {
        dispatch_events(c);
        return 1;
    }
    run_due_timers(c, now);
    dispatch_events(c);
    return 0;
}

} // namespace ev

extern "C" {

int evMainLoop(evContext ctx)
{
    ev::Context *c = ev::get_idle(ctx);
    if (!c)
        return -1;
    for (;;)
        if (ev::run_turn(*c, nullptr) < 0)
            return -1;
}

int evRunTurn(evContext ctx, const struct timespec *limit)
{
    ev::Context *c = ev::get_idle(ctx);
    if (!c)
        return -1;
    if (!limit)
        return ev::run_turn(*c, nullptr);
    const timespec until = ev::normalise(*limit);
    return ev::run_turn(*c, &until);
}

} // extern "C"
