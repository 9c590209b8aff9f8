// Asynchronous name lookups: getaddrinfo() runs on a worker thread of its
// own, and the result is handed back to the event loop through a pipe whose
// read end the loop watches.  The requester's callback runs on the loop
// thread; the result list is freed when it returns.
#include "internal.h"
#include "outq.h"
#include "config_source.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace {

// How a lookup's worker thread starts: pthread_create, unless the
// resolver's initialiser was given another way (the simulator's, or a
// test's that refuses).
resolver_thread_fn *thread_create = pthread_create;

// One lookup in progress.  The worker thread touches only this record and
// the write end of the pipe; the loop reads the record only after the byte
// has arrived and the thread has been joined.
struct reswork {
    char *host = nullptr;
    char *port = nullptr;
    int protofam = 0;
    int socktype = 0;
    struct addrinfo hints {};
    struct addrinfo *res = nullptr;
    int error = 0;
    int pipe[2] = {-1, -1};
    evFileID fid {};
    resfunc_t *func = nullptr;
    void *priv = nullptr;
    FILE *file = nullptr;    // the requester's stream
    FILE *output = nullptr;  // what the callback writes to (see private_output)
    pthread_t thread {};
    evContext ctx {};
    struct reswork *next = nullptr; // in the list of lookups in progress

    reswork() = default;
    reswork(const reswork &) = delete;
    reswork &operator=(const reswork &) = delete;
    ~reswork()
    {
        close_pipe();
        if (res)
            freeaddrinfo(res);
        if (output && output != file)
            fclose(output);
        free(host);
        free(port);
    }

    void close_pipe()
    {
        for (int &fd : pipe) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
};

// The requester's stream may be gone by the time the lookup completes: a
// telnet session that issues a command and then "close" in the same chunk
// ends before its callback runs, and its stream is freed with it.  The
// callback therefore writes to a stream of its own: on a session's (or the
// terminal's) queue, a further stream that writes nowhere once the session
// has closed; on another descriptor, a stream on a duplicate of it.  The
// process's standard streams and streams without a descriptor (memory
// streams) live as long as their users and are used as they are.  Null,
// with errno, when no stream of its own can be had: the lookup must then
// not start, for the requester's stream may not outlive it.
FILE *private_output(FILE *f)
{
    if (!f)
        return nullptr;
    fflush(f);
    if (outq_is_queued(f))
        return outq_share(f);
    if (f == stdout || f == stderr)
        return f;
    int fd = fileno(f);
    if (fd < 0)
        return f;
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return nullptr;
    FILE *out = fdopen(dup, "w");
    if (!out) {
        int e = errno;
        close(dup);
        errno = e;
    }
    return out;
}

void *lookup_worker(void *arg)
{
    auto *rw = static_cast<reswork *>(arg);
    rw->hints.ai_family = rw->protofam;
    rw->hints.ai_socktype = rw->socktype;
    rw->error = getaddrinfo(rw->host, rw->port, &rw->hints, &rw->res);
    // glibc refuses a canonical name for a lookup without a host; the
    // wildcard or loopback address is just as good without it.  The retry
    // uses a copy, so the record keeps the flags that were asked for.
    if (rw->error == EAI_BADFLAGS && !rw->host && (rw->hints.ai_flags & AI_CANONNAME)) {
        struct addrinfo hints = rw->hints;
        hints.ai_flags &= ~AI_CANONNAME;
        rw->error = getaddrinfo(rw->host, rw->port, &hints, &rw->res);
    }
    char byte = 0;
    while (write(rw->pipe[1], &byte, 1) < 0 && errno == EINTR)
        ;
    return nullptr;
}

void resolver_dump(const reswork *rw, FILE *f)
{
    fprintf(f, "Resolved(%s, %s, %d, %d, %d): Error %d\n", rw->host ? rw->host : "(null)",
            rw->port ? rw->port : "(null)", rw->protofam, rw->socktype, rw->hints.ai_flags, rw->error);
    for (const struct addrinfo *ai = rw->res; ai; ai = ai->ai_next) {
        if (ai->ai_canonname)
            fprintf(f, "Canononical \"%s\"\n", ai->ai_canonname);
        fprintf(f, "flag %d fam %d sock %d proto %d ", ai->ai_flags, ai->ai_family,
                ai->ai_socktype, ai->ai_protocol);
    }
}

// Lookups whose worker runs or whose answer waits in the pipe.
struct reswork *in_progress = nullptr;

void unlink_work(struct reswork *rw)
{
    for (struct reswork **pp = &in_progress; *pp; pp = &(*pp)->next)
        if (*pp == rw) {
            *pp = rw->next;
            return;
        }
}

// The worker is done or about to be: stop watching, join it.
void end_work(evContext ctx, struct reswork *rw)
{
    unlink_work(rw);
    if (evDeselectFD(ctx, rw->fid) < 0)
        LOGASSERT("evDeselectFD() in resolver");
    pthread_join(rw->thread, nullptr);
    rw->close_pipe();
}

void resolver_done(evContext ctx, void *uap, int, int)
{
    auto *rw = static_cast<reswork *>(uap);
    end_work(ctx, rw);

    FILE *f = rw->output;
    // The dump comes before anything the callback writes elsewhere.
    if (dopt && f) {
        resolver_dump(rw, f);
        fflush(f);
    }
    rw->func(ctx, rw->priv, rw->error, rw->error ? nullptr : rw->res, f);
    if (f)
        fflush(f);
    delete rw;
}

char *copy_text(const char *s)
{
    return s ? strdup(s) : nullptr;
}

} // namespace

extern "C" int resolver(evContext ctx, const char *host, const char *port, int protofam,
                        int socktype, int flags, resfunc_t *func, void *priv, FILE *f)
{
    auto *rw = new (std::nothrow) reswork;
    if (!rw) {
        fprintf(f, "malloc failed: %s\n", strerror(ENOMEM));
        return -1;
    }
    if (pipe2(rw->pipe, O_CLOEXEC) < 0) {
        fprintf(f, "pipe(2) failed: %s\n", strerror(errno));
        delete rw;
        return -1;
    }
    rw->host = copy_text(host);
    rw->port = copy_text(port);
    if ((host && !rw->host) || (port && !rw->port)) {
        fprintf(f, "malloc failed: %s\n", strerror(ENOMEM));
        delete rw;
        return -1;
    }
    rw->protofam = protofam;
    rw->socktype = socktype;
    rw->func = func;
    rw->priv = priv;
    rw->hints.ai_flags = flags;
    // A line of a file answers through a stream that lives as long as
    // the line; the answer goes where that stream's text goes.
    f = f ? config_source_output(f) : f;
    rw->file = f;
    rw->output = private_output(f);
    if (f && !rw->output) {
        fprintf(f, "no stream for the lookup's answer: %s\n", strerror(errno));
        delete rw;
        return -1;
    }

    int e = thread_create(&rw->thread, nullptr, lookup_worker, rw);
    if (e != 0) {
        fprintf(f, "pthread_create failed: %s\n", strerror(e));
        delete rw;
        return -1;
    }
    if (evSelectFD(ctx, rw->pipe[0], EV_READ | EV_EXCEPT, resolver_done, rw, &rw->fid) < 0)
        err(1, "evSelectFD() failed in resolver");
    rw->ctx = ctx;
    rw->next = in_progress;
    in_progress = rw;
    return 1;
}

extern "C" void init_resolver(evContext, resolver_thread_fn *create)
{
    thread_create = create ? create : pthread_create;
}

extern "C" void fini_resolver(evContext)
{
    while (struct reswork *rw = in_progress) {
        end_work(rw->ctx, rw);
        delete rw;
    }
    thread_create = pthread_create;
}
