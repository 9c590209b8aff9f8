// Listening sockets: a read watch on the socket that accepts connections
// and hands each one to the listener's callback.  When the process runs out
// of descriptors or memory the listener pauses for a moment instead of
// spinning on a socket that stays readable.
#include "ev_internal.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace ev {

namespace {

// Accepts connections in bursts from a read watch and passes each new descriptor to the listener's
// callback, which from then on has to close it. The ID of the Conn, not its address, travels as
// uap through listener_ready and resume_listener, so both notice when the listener has been
// cancelled. A Conn is either watched through file or, while paused is set, waiting for the timer
// in resume, and evCancelConn goes by that to pick what to stop.
constexpr int ACCEPTS_PER_EVENT = 16;
constexpr long PAUSE_NSEC = 250000000L;

void listener_ready(evContext ctx, void *uap, int fd, int evmask);

bool resource_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

void resume_listener(evContext ctx, void *uap, struct timespec, struct timespec)
{
    Context *c = get(ctx);
    Conn *conn = c ? c->conns.find(uap) : nullptr;
    if (!conn)
        return;
    // The one-shot timer that led here is spent, so its ID is dropped before a new one may be
    // stored.
    conn->resume.opaque = nullptr;
    if (evSelectFD(ctx, conn->fd, EV_READ, listener_ready, uap, &conn->file) == 0)
        conn->paused = false;
    else if (evSetTimer(ctx, resume_listener, uap, evAddTime(evNowTime(), evConsTime(0, PAUSE_NSEC)),
                        evConsTime(0, 0), &conn->resume) < 0)
        debug_line(*c, "listener fd %d cannot resume", conn->fd);
}

void pause_listener(Context &c, Conn &conn, void *id)
{
    evContext ctx = wrap(&c);
    debug_line(c, "listener fd %d paused: %s", conn.fd, strerror(errno));
    // Timer first, watch second: if no timer can be had, the watch is still in place and accepting
    // is tried again later.
    if (evSetTimer(ctx, resume_listener, id, evAddTime(evNowTime(), evConsTime(0, PAUSE_NSEC)),
                   evConsTime(0, 0), &conn.resume) < 0)
        return; /* keep watching rather than lose the listener */
    evDeselectFD(ctx, conn.file);
    conn.file.opaque = nullptr;
    conn.paused = true;
}

void listener_ready(evContext ctx, void *uap, int fd, int)
{
    Context *c = get(ctx);
    if (!c)
        return;
    for (int i = 0; i < ACCEPTS_PER_EVENT; ++i) {
        Conn *conn = c->conns.find(uap);
        if (!conn)
            return; /* cancelled by the previous callback */
        sockaddr_storage ra{}, la{};
        socklen_t ralen = sizeof ra, lalen = sizeof la;
        int nfd = accept4(fd, reinterpret_cast<sockaddr *>(&ra), &ralen, SOCK_CLOEXEC);
        if (nfd < 0) {
            // These concern a signal or a single connection, so the next accept is tried; the
            // failed one still counts toward the limit of the loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (resource_shortage(errno))
                pause_listener(*c, *conn, uap);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                debug_line(*c, "accept on fd %d: %s", fd, strerror(errno));
            return;
        }
        // The callback sees lalen 0 when the local address cannot be had. Both addresses live in
        // this stack frame and last only for the call.
        if (getsockname(nfd, reinterpret_cast<sockaddr *>(&la), &lalen) < 0)
            lalen = 0;
        const evConnFunc func = conn->func;
        void *const cuap = conn->uap;
        debug_line(*c, "accepted fd %d on listener fd %d", nfd, fd);
        ++c->depth;
        func(ctx, cuap, nfd, &la, static_cast<int>(lalen), &ra, static_cast<int>(ralen));
        --c->depth;
    }
}

} // namespace

} // namespace ev

using ev::Context;

extern "C" {

int evListen(evContext ctx, int fd, int maxconn, evConnFunc func, void *uap, evConnID *id)
{
    Context *c = ev::get(ctx);
    if (!c)
        return -1;
    if (!func) {
        errno = EINVAL;
        return -1;
    }
    if (listen(fd, maxconn) < 0)
        return -1;
    uint32_t idx;
    try {
        idx = c->conns.alloc();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    void *cid = c->conns.id(idx);
    evFileID file{};
    // The watch needs cid as its uap, so the slot comes first. listener_ready runs only from the
    // dispatch of a turn, by which time the fields below are filled.
    if (evSelectFD(ctx, fd, EV_READ, ev::listener_ready, cid, &file) < 0) {
        int saved = errno;
        c->conns.release(idx);
        errno = saved;
        return -1;
    }
    ev::Conn &conn = c->conns.at(idx);
    conn.fd = fd;
    conn.func = func;
    conn.uap = uap;
    conn.file = file;
    if (id)
        id->opaque = cid;
    return 0;
}

/* Stops watching a listener; the socket stays open for the caller. */
int evCancelConn(evContext ctx, evConnID id)
{
    Context *c = ev::get(ctx);
    if (!c)
        return -1;
    ev::Conn *conn = c->conns.find(id.opaque);
    if (!conn) {
        errno = ENOENT;
        return -1;
    }
    // While paused, file holds no ID, so the timer is what remains to be stopped.
    if (conn->paused)
        evClearTimer(ctx, conn->resume);
    else
        evDeselectFD(ctx, conn->file);
    c->conns.release(ev::id_index(id.opaque));
    return 0;
}

} // extern "C"
