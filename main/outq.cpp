// Output queues behind the streams of telnet sessions and of the terminal.
// Both descriptors are non-blocking (the event loop must never wait on a
// reader), so a write may take only part of what is offered; the rest waits
// here, in order, and a write watch hands it on as the reader drains it.
// Nothing is ever dropped from the middle: a session that lets its queue
// pass the bound is hung up, and the terminal drops whole writes past its
// bound and later says how many bytes went.
#include "outq.h"
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

enum class Overflow { hang_up, drop };

// What an idle queue may keep allocated.
constexpr size_t KEEP_CAPACITY = 16 * 1024;

struct outq {
    evContext ctx{};
    int fd = -1;
    bool owns_fd = false;
    bool open = true;        // false once hung up or failed: writes go nowhere
    Overflow overflow = Overflow::drop;
    size_t bound = 0;
    std::string buf;         // pending bytes start at head
    size_t head = 0;
    size_t lost = 0;         // bytes dropped since the last marker (terminal)
    evFileID wid{};
    bool watching = false;
    int refs = 0;
    dev_t dev = 0;
    ino_t ino = 0;

    size_t pending() const { return buf.size() - head; }
};

// One stream's view of a queue; the primary stream of a session owns fd.
struct handle {
    outq *q;
    bool primary;
    FILE *f = nullptr;
};

std::vector<outq *> queues;
std::vector<handle *> handles;

void forget(outq *q)
{
    queues.erase(std::remove(queues.begin(), queues.end(), q), queues.end());
    delete q;
}

void unref(outq *q)
{
    if (--q->refs == 0)
        forget(q);
}

void stop_watch(outq *q)
{
    if (q->watching && evDeselectFD(q->ctx, q->wid) < 0)
        LOGASSERT("evDeselectFD(output queue %d)", q->fd);
    q->watching = false;
}

void discard(outq *q)
{
    q->buf.clear();
    q->buf.shrink_to_fit();
    q->head = 0;
}

// Hands on what the descriptor takes now; false after a hard error.
bool push(outq *q)
{
    while (q->pending() > 0) {
        ssize_t n = write(q->fd, q->buf.data() + q->head, q->pending());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        q->head += static_cast<size_t>(n);
    }
    if (q->head == q->buf.size()) {
        // A burst (a long listing) must not keep its memory afterwards.
        if (q->buf.capacity() > KEEP_CAPACITY)
            std::string().swap(q->buf);
        else
            q->buf.clear();
        q->head = 0;
    } else if (q->head > q->buf.size() / 2) {
        q->buf.erase(0, q->head);
        q->head = 0;
    }
    return true;
}

void on_writable(evContext, void *uap, int, int);

void flush_queue(outq *q)
{
    if (!push(q)) {
        // The reader is gone; its side of the source notices on its own.
        q->open = false;
        discard(q);
    }
    if (q->pending() == 0) {
        stop_watch(q);
        return;
    }
    if (!q->watching && evSelectFD(q->ctx, q->fd, EV_WRITE, on_writable, q, &q->wid) == 0)
        q->watching = true;
}

std::string lost_marker(size_t lost)
{
    char line[96];
    snprintf(line, sizeof line, "%s: %zu bytes of output lost\n", progname, lost);
    return line;
}

void on_writable(evContext, void *uap, int, int)
{
    auto *q = static_cast<outq *>(uap);
    flush_queue(q);
    if (q->pending() == 0 && q->lost > 0 && q->open) {
        std::string m = lost_marker(q->lost);
        q->lost = 0;
        q->buf = m;
        flush_queue(q);
    }
}

void hang_up(outq *q, size_t wanted)
{
    q->open = false;
    discard(q);
    stop_watch(q);
    // The reading side sees end of input and ends the session.
    shutdown(q->fd, SHUT_RDWR);
    Log(Lwarn, "telnet session %d: more than %zu bytes of output unread, closing (%zu more offered)",
        q->fd, q->bound, wanted);
}

bool append(outq *q, const char *p, size_t n)
{
    try {
        q->buf.append(p, n);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void put(outq *q, const char *p, size_t n)
{
    if (!q->open || n == 0)
        return;
    if (q->pending() + n > q->bound) {
        if (q->overflow == Overflow::hang_up) {
            hang_up(q, n);
            return;
        }
        q->lost += n;
        return;
    }
    if (q->lost > 0) {
        std::string m = lost_marker(q->lost);
        if (q->pending() + m.size() + n > q->bound) {
            q->lost += n;
            return;
        }
        q->lost = 0;
        if (!append(q, m.data(), m.size()))
            return;
    }
    if (!append(q, p, n)) {
        q->lost += n;
        return;
    }
    if (!q->watching)
        flush_queue(q);
}

ssize_t cookie_write(void *c, const char *p, size_t n)
{
    put(static_cast<handle *>(c)->q, p, n);
    return static_cast<ssize_t>(n);
}

// A session's primary stream ends the connection: what the socket takes at
// once is the last it gets.
int cookie_close(void *c)
{
    auto *h = static_cast<handle *>(c);
    outq *q = h->q;
    if (h->primary && q->owns_fd) {
        if (q->open)
            push(q);
        q->open = false;
        discard(q);
        stop_watch(q);
        close(q->fd);
        q->fd = -1;
    }
    handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    delete h;
    unref(q);
    return 0;
}

FILE *register_stream(outq *q, bool primary)
{
    auto *h = new (std::nothrow) handle{q, primary};
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        handles.push_back(h);
    } catch (const std::bad_alloc &) {
        delete h;
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io{};
    io.write = cookie_write;
    io.close = cookie_close;
    h->f = fopencookie(h, "w", io);
    if (!h->f) {
        handles.pop_back();
        delete h;
        return nullptr;
    }
    q->refs++;
    return h->f;
}

outq *queue_of(FILE *f)
{
    for (const handle *h : handles)
        if (h->f == f)
            return h->q;
    return nullptr;
}

outq *new_queue(evContext ctx, int fd, Overflow overflow, size_t bound)
{
    auto *q = new (std::nothrow) outq;
    if (!q) {
        errno = ENOMEM;
        return nullptr;
    }
    q->ctx = ctx;
    q->fd = fd;
    q->overflow = overflow;
    q->bound = bound;
    struct stat sb{};
    if (fstat(fd, &sb) == 0) {
        q->dev = sb.st_dev;
        q->ino = sb.st_ino;
    }
    try {
        queues.push_back(q);
    } catch (const std::bad_alloc &) {
        delete q;
        errno = ENOMEM;
        return nullptr;
    }
    return q;
}

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

long ms_since(const struct timespec &t0)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

} // namespace

extern "C" {

FILE *outq_session(evContext ctx, int fd)
{
    outq *q = new_queue(ctx, fd, Overflow::hang_up, OUTQ_SESSION_BOUND);
    if (!q)
        return nullptr;
    q->owns_fd = true;
    set_nonblocking(fd);
    FILE *f = register_stream(q, true);
    if (!f)
        forget(q);
    return f;
}

FILE *outq_terminal(evContext ctx, int fd)
{
    struct stat sb{};
    outq *q = nullptr;
    if (fstat(fd, &sb) == 0)
        for (outq *o : queues)
            if (!o->owns_fd && o->dev == sb.st_dev && o->ino == sb.st_ino)
                q = o;
    if (!q && !(q = new_queue(ctx, fd, Overflow::drop, OUTQ_TERMINAL_BOUND)))
        return nullptr;
    set_nonblocking(fd);
    bool fresh = q->refs == 0;
    FILE *f = register_stream(q, false);
    if (!f) {
        if (fresh)
            forget(q);
        return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

FILE *outq_share(FILE *f)
{
    outq *q = queue_of(f);
    return q ? register_stream(q, false) : nullptr;
}

int outq_is_queued(FILE *f) { return queue_of(f) != nullptr; }

int outq_fd(FILE *f)
{
    outq *q = queue_of(f);
    return q ? q->fd : fileno(f);
}

int outq_write_fd(int fd, const char *p, size_t n)
{
    for (outq *q : queues)
        if (q->fd == fd && q->open) {
            put(q, p, n);
            return 0;
        }
    return -1;
}

void outq_drain_all(int timeout_ms)
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (outq *q : queues) {
        while (q->open && q->pending() > 0) {
            long left = timeout_ms - ms_since(t0);
            if (left <= 0)
                return;
            struct pollfd p = {q->fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return;
            if (!push(q))
                break;
        }
    }
}

} // extern "C"
