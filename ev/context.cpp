// Event contexts and their debug output.
#include "ev_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <new>

namespace ev {

// Turns a handle into its Context by testing for null, then for the magic word; callers pass the
// nullptr and EINVAL on as their own failure.
Context *get(evContext ctx)
{
    auto *c = static_cast<Context *>(ctx.opaque);
    if (!c || c->magic != Context::MAGIC) {
        errno = EINVAL;
        return nullptr;
    }
    return c;
}

Context *get_idle(evContext ctx)
{
    Context *c = get(ctx);
    // A null c means get has already set EINVAL, which must not be replaced by EBUSY.
    if (c && c->depth > 0) {
        errno = EBUSY;
        return nullptr;
    }
    return c;
}

bool debugging(const Context &c) { return c.debug > 0 && c.debug_out; }

void debug_line(Context &c, const char *fmt, ...)
{
    if (!debugging(c))
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("evlib: ", c.debug_out);
    vfprintf(c.debug_out, fmt, ap);
    fputc('\n', c.debug_out);
    va_end(ap);
}

/* The symbol of a callback when the dynamic symbol table knows it (the
 * daemon exports its symbols), else its address. */
const char *func_name(const void *fn, char *buf, size_t len)
{
    Dl_info info{};
    // dladdr also matches addresses inside or past a symbol, so only an exact start counts;
    // otherwise a static callback could appear under a neighbour's name.
    if (dladdr(fn, &info) && info.dli_sname && info.dli_saddr == fn)
        return info.dli_sname;
    snprintf(buf, len, "%p", fn);
    return buf;
}

} // namespace ev

extern "C" {

int evCreate(evContext *ctx)
{
    if (!ctx) {
        errno = EINVAL;
        return -1;
    }
    ev::Context *c = new (std::nothrow) ev::Context;
    if (!c) {
        errno = ENOMEM;
        return -1;
    }
    c->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (c->epfd < 0) {
        // The cleanup may change errno, so the epoll_create1 error is kept across it.
        int e = errno;
        delete c;
        errno = e;
        return -1;
    }
    try {
        // The size, not the capacity, is the room wait_kernel offers epoll. evPostReady doubles it
        // when full (64 to 128), so it must not start at zero.
        c->events.resize(64);
    } catch (const std::bad_alloc &) {
        close(c->epfd);
        delete c;
        errno = ENOMEM;
        return -1;
    }
    ctx->opaque = c;
    return 0;
}

int evDestroy(evContext ctx)
{
    ev::Context *c = ev::get_idle(ctx);
    if (!c)
        return -1;
    ev::release_all_watches(*c);
    ev::free_all_timers(*c);
    close(c->epfd);
    c->magic = 0;
    delete c;
    return 0;
}

int evSetDebug(evContext ctx, int level, FILE *output)
{
    ev::Context *c = ev::get(ctx);
    if (!c)
        return -1;
    c->debug = level;
    // The stream stays the caller's: evDestroy does not close it. NULL here, or a level of 0,
    // silences debug_line.
    c->debug_out = output;
    return 0;
}

} // extern "C"
