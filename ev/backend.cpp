// The backend seam: the real backend (the clock of the timers and epoll
// waits with a nanosecond timeout), the switch to another, and what a
// backend's wait may call.
#include "ev_internal.h"

#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>

#include <new>

namespace ev {

namespace {

bool have_pwait2 = true;

int timeout_ms(const timespec *t)
{
    if (!t)
        return -1;
    /* Rounded up: waking early would only spin until the timer is due. */
    long long ms = static_cast<long long>(t->tv_sec) * 1000 + (t->tv_nsec + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/* Epoll's events after those already collected. */
int wait_kernel(Context &c, const timespec *timeout)
{
    if (c.epoll_fds == 0 && timeout && is_zero(*timeout))
        return 0;
    const int room = static_cast<int>(c.events.size()) - c.nevents;
    if (room <= 0)
        return 0; /* the rest next turn */
    epoll_event *at = c.events.data() + c.nevents;
    int n = -1;
    if (have_pwait2) {
        n = epoll_pwait2(c.epfd, at, room, timeout, nullptr);
        if (n < 0 && errno == ENOSYS)
            have_pwait2 = false;
    }
    if (!have_pwait2)
        n = epoll_wait(c.epfd, at, room, timeout_ms(timeout));
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    c.nevents += n;
    return 0;
}

int real_wait(evContext ctx, const timespec *timeout)
{
    Context *c = get(ctx);
    if (!c)
        return -1;
    /* Always-ready descriptors are ready now: look, but do not sleep. */
    static const timespec zero{};
    if (c->always_ready_watches > 0)
        timeout = &zero;
    return wait_kernel(*c, timeout);
}

timespec real_now() { return base_now(); }
int real_owns(int) { return 0; }

const ev_backend real_backend = {real_now, real_wait, real_owns};
const ev_backend *in_use = &real_backend;

} // namespace

const ev_backend &backend() { return *in_use; }

} // namespace ev

extern "C" {

void evUseBackend(const struct ev_backend *b) { ev::in_use = b ? b : &ev::real_backend; }

int evWaitKernel(evContext ctx, const struct timespec *timeout)
{
    ev::Context *c = ev::get(ctx);
    return c ? ev::wait_kernel(*c, timeout) : -1;
}

int evKernelWatched(evContext ctx)
{
    ev::Context *c = ev::get(ctx);
    return c && c->epoll_fds > 0 ? 1 : 0;
}

int evAlwaysReady(evContext ctx)
{
    ev::Context *c = ev::get(ctx);
    return c ? static_cast<int>(c->always_ready_watches) : 0;
}

int evEventsCollected(evContext ctx)
{
    ev::Context *c = ev::get(ctx);
    return c ? c->nevents : 0;
}

int evPostReady(evContext ctx, int fd, int eventmask)
{
    ev::Context *c = ev::get(ctx);
    if (!c)
        return 0;
    auto it = c->fds.find(fd);
    if (it == c->fds.end() || !it->second.backend_owned || !(it->second.mask & eventmask))
        return 0;
    if (c->nevents == static_cast<int>(c->events.size())) {
        try {
            c->events.resize(c->events.size() * 2);
        } catch (const std::bad_alloc &) {
            return 0; /* next turn */
        }
    }
    epoll_event &e = c->events[static_cast<size_t>(c->nevents++)];
    e.events = ev::to_epoll(eventmask & it->second.mask);
    e.data.u64 = ev::tag(it->second.serial, fd);
    return 1;
}

} // extern "C"
