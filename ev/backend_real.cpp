// The real backend: the clock of the timers and epoll waits with a
// nanosecond timeout.
#include "ev_internal.h"

#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>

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

int real_wait(Context &c, const timespec *timeout)
{
    c.nevents = 0;
    /* Always-ready descriptors are ready now: look, but do not sleep. */
    static const timespec zero{};
    if (c.always_ready_watches > 0)
        timeout = &zero;
    int n = -1;
    const int size = static_cast<int>(c.events.size());
    if (have_pwait2) {
        n = epoll_pwait2(c.epfd, c.events.data(), size, timeout, nullptr);
        if (n < 0 && errno == ENOSYS)
            have_pwait2 = false;
    }
    if (!have_pwait2)
        n = epoll_wait(c.epfd, c.events.data(), size, timeout_ms(timeout));
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    c.nevents = n;
    return 0;
}

} // namespace

const Backend real_backend = {base_now, real_wait};

const Backend &backend() { return sim_active() ? sim_backend : real_backend; }

} // namespace ev
