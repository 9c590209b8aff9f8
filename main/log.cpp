// The log tree: named handles with per-handle destinations, and the "msg"
// command that switches destinations for whole subtrees.
#include "internal.h"
#include "outq.h"
#include "config_source.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>

extern "C" {
// Keeps a tree of named log handles and sends messages to the destinations set in a handle's own
// flag word; ancestors are not consulted when logging. A new handle copies its parent's flags
// once, so later changes reach existing handles through the subtree updates made by msg and
// log_close. The terminal destination is one descriptor shared by the whole tree. init_log must
// build the root before paths can be looked up, and fini_log resets everything so that init_log
// can run again.
struct logh *top = nullptr;
struct logh *Lerror = nullptr;
struct logh *Lwarn = nullptr;
struct logh *Linfo = nullptr;
struct logh *Ldebug = nullptr;
int term_fd = -1;
}

namespace {

constexpr size_t LOG_PATH_MAX = 1024;

struct logword {
    const char *word;
    unsigned bit;
};

constexpr logword MSG_WORDS[] = {
    {"enable", LOG_F_ENABLE}, {"stdout", LOG_F_STDOUT}, {"stderr", LOG_F_STDERR},
    {"syslog", LOG_F_SYSLOG}, {"term", LOG_F_TERM},
};

// Zero means "not a keyword", which msg_cmd takes as the start of the handle path.
unsigned msg_word(const char *t)
{
    for (const auto &w : MSG_WORDS)
        if (strcmp(t, w.word) == 0)
            return w.bit;
    return 0;
}

// The name pointer is stored, not copied, so the string must outlive the node. Children go in at
// the head of the list, so of two siblings with the same name lookup finds the newer.
struct logh *new_node(struct logh *parent, const char *name, unsigned flags)
{
    auto *h = static_cast<struct logh *>(calloc(1, sizeof(struct logh)));
    if (!h)
        return nullptr;
    h->name = name;
    h->parent = parent;
    h->flags = flags;
    if (parent) {
        h->next = parent->list;
        parent->list = h;
    }
    return h;
}

// Does not unlink h from its parent; a caller that keeps the parent must do that first.
void free_subtree(struct logh *h)
{
    while (h->list) {
        struct logh *c = h->list;
        h->list = c->next;
        free_subtree(c);
    }
    free(h);
}

// Bits in neither mask survive, so switching a destination leaves the syslog priority alone.
void update_subtree(struct logh *h, unsigned clear, unsigned set)
{
    for (struct logh *c = h->list; c; c = c->next)
        update_subtree(c, clear, set);
    h->flags = (h->flags & ~clear) | set;
}

// Descends one level per word. With no words left it returns the starting node, so "msg enable"
// alone acts on the whole tree.
struct logh *lookup(struct logh *from, char **tok)
{
    struct logh *h = from;
    for (; h && *tok; tok++) {
        struct logh *c = h->list;
        while (c && strcmp(c->name, *tok) != 0)
            c = c->next;
        h = c;
    }
    return h;
}

// Continues after partial writes and signals; any other error, or a zero return, abandons the
// rest.
void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void list_subtree(FILE *f, struct logh *h, std::string &path)
{
    size_t mark = path.size();
    path.append(h->name).append(" ");
    // Capped at 1023 characters. The length saved in mark is never above that, so the final resize
    // only shortens the path back to the parent's for the next sibling.
    if (path.size() >= LOG_PATH_MAX)
        path.resize(LOG_PATH_MAX - 1);
    fprintf(f, "%-30.30s", path.c_str());
    if (h->flags & LOG_F_ENABLE)
        fputs(" enable", f);
    if (h->flags & LOG_F_STDERR)
        fputs(" stderr", f);
    if (h->flags & LOG_F_STDOUT)
        fputs(" stdout", f);
    if (h->flags & LOG_F_SYSLOG)
        fprintf(f, " syslog(%u)", h->flags & LOG_F_PRIO);
    if (h->flags & LOG_F_TERM)
        fputs(" term", f);
    fputs("\n", f);
    for (struct logh *c = h->list; c; c = c->next)
        list_subtree(f, c, path);
    path.resize(mark);
}

// Writes an already formatted message to the handle's destinations.
void emit(struct logh *h, const char *msg)
{
    unsigned fl = h->flags;
    if (fl & LOG_F_SYSLOG)
        syslog(static_cast<int>(fl & LOG_F_PRIO), "%s", msg);
    if (fl & LOG_F_STDOUT) {
        fprintf(stdout, "%s\n", msg);
        fflush(stdout);
    }
    if (fl & LOG_F_STDERR) {
        fprintf(stderr, "%s\n", msg);
        fflush(stderr);
    }
    // outq_write_fd returns -1 when no open queue has this descriptor, and the line is then
    // written directly. If memory runs out, only the terminal copy is lost.
    if ((fl & LOG_F_TERM) && term_fd >= 0) {
        // A session's queue keeps the line in order with its other output.
        try {
            std::string line = std::string(msg) + "\n";
            if (outq_write_fd(term_fd, line.data(), line.size()) < 0)
                write_all(term_fd, line.data(), line.size());
        } catch (const std::bad_alloc &) {
        }
    }
}

int msg_cmd(evContext, FILE *f, void *, char **tok, int flag)
{
    static const char syntax[] = "msg [enable] [term] [stdout] [stderr] [syslog] $msg_tree";

    // This test precedes CFG_SHOW, so a show without a path prints the syntax, not the tree.
    if ((flag & CFG_HELP) || !tok[0]) {
        ConfigHelp(f, syntax);
        return 0;
    }
    if (flag & CFG_SHOW) {
        struct logh *h = lookup(top, tok);
        if (!h) {
            fputs("Not found\n", f);
            return -1;
        }
        std::string path;
        path.reserve(LOG_PATH_MAX);
        list_subtree(f, h, path);
        return 0;
    }
    // Leading keywords are collected until the first other word: "stdout stderr error" gives two
    // bits and the path "error".
    unsigned bits = 0;
    for (; *tok; tok++) {
        unsigned b = msg_word(*tok);
        if (!b)
            break;
        // For a queued stream this is the queue's descriptor, by which emit finds the same queue
        // again.
        if (b == LOG_F_TERM)
            term_fd = outq_fd(config_source_output(f));
        bits |= b;
    }
    struct logh *h = lookup(top, tok);
    if (!h) {
        fputs("Not found\n", f);
        return -1;
    }
    // Negation without keywords clears only the enable bit and keeps the destinations, so a later
    // enable restores them.
    if (flag & CFG_NEGATE)
        update_subtree(h, bits ? bits : LOG_F_ENABLE, 0);
    else
        update_subtree(h, 0, bits);
    return 0;
}

} // namespace

extern "C" {

// Before init_log there is no root, so a null parent yields a detached handle with zero flags,
// which is inactive.
struct logh *LogNewHandle(struct logh *parent, const char *name)
{
    if (!parent)
        parent = top;
    return new_node(parent, name, parent ? parent->flags : 0);
}

// Frees the descendants too, so pointers to them become invalid. The root is refused; fini_log
// frees it.
void LogDeleteHandle(struct logh *h)
{
    if (!h || h == top)
        return;
    if (h->parent) {
        struct logh **pp = &h->parent->list;
        while (*pp && *pp != h)
            pp = &(*pp)->next;
        if (*pp)
            *pp = h->next;
    }
    // The standard handles are globals of the module interface; a module
    // that deletes one must not leave the others logging through freed memory.
    for (struct logh **g : {&Lerror, &Lwarn, &Linfo, &Ldebug})
        for (struct logh *a = *g; a; a = a->parent)
            if (a == h) {
                *g = nullptr;
                break;
            }
    free_subtree(h);
}

// Null counts as inactive, so logging through a cleared standard handle does nothing.
int LogActive(struct logh *h) { return h && (h->flags & LOG_F_ENABLE); }

void Log(struct logh *h, const char *fmt, ...)
{
    if (!LogActive(h))
        return;
    char *msg = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    emit(h, msg);
    free(msg);
}

void LogErr(struct logh *h, const char *fmt, ...)
{
    if (!LogActive(h))
        return;
    // The text is copied before formatting or output can change errno or reuse strerror's buffer.
    const char *etext = strerror(errno);
    std::string err(etext ? etext : "");
    char *msg = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    unsigned fl = h->flags;
    if (fl & LOG_F_SYSLOG)
        syslog(static_cast<int>(fl & LOG_F_PRIO), "%s: %s", msg, err.c_str());
    if (fl & LOG_F_STDOUT) {
        fprintf(stdout, "%s: %s\n", msg, err.c_str());
        fflush(stdout);
    }
    if (fl & LOG_F_STDERR) {
        fprintf(stderr, "%s: %s\n", msg, err.c_str());
        fflush(stderr);
    }
    free(msg);
}

// Uses fixed buffers and no log handle, so it works even when the tree could not be allocated.
// Long messages are truncated, and it never returns.
void LogAssert(const char *file, const char *func, int line, const char *fmt, ...)
{
    int e = errno;
    const char *etext = strerror(e);
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char text[2048];
    snprintf(text, sizeof text, "Assertion failed\n%s:%d %s(): %s\nerrno = %d (%s)", file, line,
             func, msg, e, etext);
    syslog(LOG_EMERG, "%s", text);
    fputs(text, stderr);
    fflush(stderr);
    fputs(text, stdout);
    fflush(stdout);
    abort();
}

void log_close(int fd)
{
    if (fd < 0 || fd != term_fd)
        return;
    term_fd = -1;
    // Clearing the flag everywhere keeps a later "msg term" for one subtree from reviving terminal
    // output in the others.
    if (top)
        update_subtree(top, LOG_F_TERM, 0);
}

void init_log(evContext)
{
    if (top)
        return;
    openlog("Horlo", LOG_NDELAY, LOG_DAEMON);
    top = new_node(nullptr, "", 0);
    if (!top)
        LOGASSERT("no memory for the log tree");
    Lerror = LogNewHandle(top, "error");
    Lwarn = LogNewHandle(top, "warning");
    Linfo = LogNewHandle(top, "info");
    Ldebug = LogNewHandle(top, "debug");
    if (!Lerror || !Lwarn || !Linfo || !Ldebug)
        LOGASSERT("no memory for the standard log handles");
    // These replace the zero flags copied from the root. Handles created beneath one of these four
    // inherit its current value.
    Lerror->flags = 0x5b;
    Lwarn->flags = 0x5c;
    Linfo->flags = 0x3e;
    Ldebug->flags = 0x37;
    if (ConfigAdd(nullptr, "msg", msg_cmd, "message control functions") < 0)
        LOGASSERT("cannot register the msg command");
}

void fini_log(evContext)
{
    if (!top)
        return;
    // The command goes first, so it cannot walk a freed tree. Handles still held by modules are
    // freed here too, which is why fini_subsystems finishes the plug-ins earlier.
    ConfigDel(nullptr, "msg");
    if (top)
        free_subtree(top);
    top = Lerror = Lwarn = Linfo = Ldebug = nullptr;
    term_fd = -1;
    closelog();
}

} // extern "C"
