// Descriptor watches on epoll.  Descriptors that epoll refuses (regular
// files, /dev/null) are always ready for reading and writing, as select()
// reports them.  Events carry the descriptor and a serial of its
// registration, and every watch is looked up again before its callback, so
// callbacks may remove any watch, even one whose events are still pending.
#include "ev_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>

namespace ev {

namespace {

// Keeps one FdState per descriptor in c.fds, holding the union of the masks of its watches, and
// one slot per watch in c.watches. evSelectFD creates or widens the epoll registration;
// remove_watch narrows it, or drops it with the last watch. In a turn, dispatch_events matches the
// fetched batch against c.fds and lets deliver run the callbacks, then serves the always-ready
// descriptors. always_ready_watches counts the read or write watches on those, so evSelectFD and
// remove_watch have to change it in step.
constexpr int ALL_MASK = EV_READ | EV_WRITE | EV_EXCEPT;
constexpr int ALWAYS_MASK = EV_READ | EV_WRITE;

/* Hang-up and error go to the reader (who then sees EOF or the error), or
 * the writer, or else as an exception, so that no watch keeps being woken
 * without being told. */
int from_epoll(uint32_t e, int wanted)
{
    int m = 0;
    if (e & EPOLLIN)
        m |= EV_READ;
    if (e & EPOLLOUT)
        m |= EV_WRITE;
    if (e & EPOLLPRI)
        m |= EV_EXCEPT;
    // On a hang-up a watch for EV_READ | EV_EXCEPT gets EV_READ, and one for EV_EXCEPT alone gets
    // EV_EXCEPT.
    if (e & (EPOLLHUP | EPOLLERR))
        m |= (wanted & ALWAYS_MASK) ? (wanted & ALWAYS_MASK) : EV_EXCEPT;
    // The kernel reports for the union of the masks on the descriptor, so bits that belong to
    // other watches are cut here.
    return m & wanted;
}

bool same_file(int fd, const FdState &st)
{
    struct stat sb{};
    return fstat(fd, &sb) == 0 && sb.st_dev == st.dev && sb.st_ino == st.ino;
}

void restore_flags(int fd, const FdState &st)
{
    // Undone only where register_fd set the flag, and only while the number still refers to the
    // same device and inode: the caller may have closed it and got the number back for another
    // file.
    if (!st.set_nonblock || !same_file(fd, st))
        return;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

void deliver(Context &c, int fd, const FdState &st, uint32_t epoll_events, bool always)
{
    /* Watches on one descriptor have disjoint masks: at most three. */
    std::array<void *, 3> ids{};
    size_t n = 0;
    // The IDs are copied before the first callback, since a callback may erase st and its list
    // from c.fds; st is not read after this loop.
    for (uint32_t w : st.watches)
        if (n < ids.size())
            ids[n++] = c.watches.id(w);
    for (size_t i = 0; i < n; ++i) {
        Watch *w = c.watches.find(ids[i]);
        if (!w || w->fd != fd)
            continue;
        int m = always ? (w->mask & ALWAYS_MASK) : from_epoll(epoll_events, w->mask);
        if (!m)
            continue;
        // Copied out because the callback may remove this very watch and so release its slot.
        const evFileFunc func = w->func;
        void *const uap = w->uap;
        if (debugging(c)) {
            char buf[32];
            debug_line(c, "fd %d%s%s%s %s", fd, (m & EV_READ) ? " read" : "", (m & EV_WRITE) ? " write" : "",
                       (m & EV_EXCEPT) ? " except" : "", func_name(reinterpret_cast<const void *>(func), buf, sizeof buf));
        }
        ++c.depth;
        func(wrap(&c), uap, fd, m);
        --c.depth;
    }
}

void dispatch_always_ready(Context &c)
{
    /* In descriptor order, for a reproducible run. */
    std::vector<int> fds;
    // Collected first because a callback may add or erase entries of c.fds in the middle of an
    // iteration; each descriptor is then looked up again before delivery.
    try {
        for (const auto &[fd, st] : c.fds)
            if (st.always_ready && (st.mask & ALWAYS_MASK))
                fds.push_back(fd);
    } catch (const std::bad_alloc &) {
        return; /* next turn */
    }
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
        auto it = c.fds.find(fd);
        if (it != c.fds.end() && it->second.always_ready)
            deliver(c, fd, it->second, 0, true);
    }
}

void remove_watch(Context &c, uint32_t widx)
{
    Watch &w = c.watches.at(widx);
    const int fd = w.fd, mask = w.mask;
    c.watches.release(widx);
    auto it = c.fds.find(fd);
    if (it == c.fds.end())
        return;
    FdState &st = it->second;
    st.watches.erase(std::remove(st.watches.begin(), st.watches.end(), widx), st.watches.end());
    // Masks on one descriptor do not overlap, so this clears only what the removed watch asked
    // for.
    st.mask &= ~mask;
    if (st.always_ready && (mask & ALWAYS_MASK))
        --c.always_ready_watches;
    const bool kernel = !st.always_ready && !st.backend_owned;
    if (!st.watches.empty()) {
        if (kernel) {
            epoll_event e{};
            e.events = to_epoll(st.mask);
            e.data.u64 = tag(st.serial, fd);
            epoll_ctl(c.epfd, EPOLL_CTL_MOD, fd, &e);
        }
        return;
    }
    if (kernel) {
        /* Fails when the caller closed the descriptor first; the kernel has
         * then dropped the registration already. */
        epoll_ctl(c.epfd, EPOLL_CTL_DEL, fd, nullptr);
        --c.epoll_fds;
    }
    // Has to come before the erase, as st lives inside the entry.
    restore_flags(fd, st);
    c.fds.erase(it);
}

int register_fd(Context &c, int fd, int fl, FdState &st, int mask)
{
    struct stat sb{};
    if (fstat(fd, &sb) == 0) {
        st.dev = sb.st_dev;
        st.ino = sb.st_ino;
    }
    // A new serial per registration lets dispatch_events drop events queued for an earlier use of
    // the same number. 0 is skipped when the counter wraps.
    st.serial = c.next_serial++;
    if (c.next_serial == 0)
        c.next_serial = 1;
    if (backend().owns(fd)) {
        st.backend_owned = true;
        return 0;
    }
    if (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0)
        st.set_nonblock = true;
    epoll_event e{};
    e.events = to_epoll(mask);
    e.data.u64 = tag(st.serial, fd);
    if (epoll_ctl(c.epfd, EPOLL_CTL_ADD, fd, &e) == 0) {
        ++c.epoll_fds;
        return 0;
    }
    if (errno == EPERM) {
        st.always_ready = true;
        return 0;
    }
    // restore_flags makes system calls that may overwrite the errno of epoll_ctl.
    int saved = errno;
    restore_flags(fd, st);
    errno = saved;
    return -1;
}

} // namespace

int dispatch_events(Context &c)
{
    const int n = c.nevents;
    c.nevents = 0;
    /* Callbacks cannot wait (the loop does not nest), so the batch stays. */
    for (int i = 0; i < n; ++i) {
        const uint64_t t = c.events[i].data.u64;
        // The low half is the descriptor and the high half the serial: 0x0000000700000005 means
        // descriptor 5, serial 7.
        const int fd = static_cast<int>(static_cast<uint32_t>(t));
        auto it = c.fds.find(fd);
        if (it == c.fds.end() || it->second.serial != static_cast<uint32_t>(t >> 32) || it->second.always_ready)
            continue;
        deliver(c, fd, it->second, c.events[i].events, false);
    }
    if (c.always_ready_watches > 0)
        dispatch_always_ready(c);
    // A full batch suggests that more events were waiting, so the next turn gets twice the room.
    // Without memory the old size stays and the turn still succeeds.
    if (static_cast<size_t>(n) == c.events.size()) {
        try {
            c.events.resize(c.events.size() * 2);
        } catch (const std::bad_alloc &) {
        }
    }
    return n;
}

void release_all_watches(Context &c)
{
    for (const auto &[fd, st] : c.fds)
        restore_flags(fd, st);
    c.fds.clear();
    c.epoll_fds = 0;
    c.always_ready_watches = 0;
}

} // namespace ev

using ev::Context;

extern "C" {

int evSelectFD(evContext ctx, int fd, int eventmask, evFileFunc func, void *uap, evFileID *id)
{
    Context *c = ev::get(ctx);
    if (!c)
        return -1;
    if (!func || eventmask == 0 || (eventmask & ~ev::ALL_MASK)) {
        errno = EINVAL;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    auto found = c->fds.find(fd);
    // Refusing overlap keeps the masks disjoint: beside a watch for EV_READ, EV_READ | EV_WRITE
    // fails with EEXIST, while EV_WRITE alone is accepted.
    if (found != c->fds.end() && (found->second.mask & eventmask)) {
        errno = EEXIST;
        return -1;
    }
    ev::FdState *st;
    uint32_t widx;
    bool fresh = found == c->fds.end();
    try {
        st = &c->fds[fd];
        // Disjoint masks of three bits allow three watches at most, so the push_back below cannot
        // throw after epoll has been changed.
        st->watches.reserve(3);
        widx = c->watches.alloc();
    } catch (const std::bad_alloc &) {
        if (fresh)
            c->fds.erase(fd);
        errno = ENOMEM;
        return -1;
    }
    int rc;
    if (fresh) {
        rc = ev::register_fd(*c, fd, fl, *st, eventmask);
    } else if (!st->always_ready && !st->backend_owned) {
        epoll_event e{};
        e.events = ev::to_epoll(st->mask | eventmask);
        e.data.u64 = ev::tag(st->serial, fd);
        rc = epoll_ctl(c->epfd, EPOLL_CTL_MOD, fd, &e);
    } else {
        rc = 0;
    }
    if (rc < 0) {
        // Only the new slot and a fresh entry are undone; an existing entry still has its old
        // mask.
        int saved = errno;
        c->watches.release(widx);
        if (fresh)
            c->fds.erase(fd);
        errno = saved;
        return -1;
    }
    st->mask |= eventmask;
    st->watches.push_back(widx);
    if (st->always_ready && (eventmask & ev::ALWAYS_MASK))
        ++c->always_ready_watches;
    ev::Watch &w = c->watches.at(widx);
    w.fd = fd;
    w.mask = eventmask;
    w.func = func;
    w.uap = uap;
    if (id)
        id->opaque = c->watches.id(widx);
    return 0;
}

int evDeselectFD(evContext ctx, evFileID id)
{
    Context *c = ev::get(ctx);
    if (!c)
        return -1;
    if (!c->watches.find(id.opaque)) {
        errno = ENOENT;
        return -1;
    }
    ev::remove_watch(*c, ev::id_index(id.opaque));
    return 0;
}

} // extern "C"
