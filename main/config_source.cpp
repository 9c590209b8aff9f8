// Command sources: reading a descriptor chunk by chunk, splitting the input
// into lines, tokenising each line and running it through the interpreter.
#include "config_source.h"
#include "outq.h"

#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

struct cfgsrc {
    struct cfgsrc *next = nullptr;
    evContext ctx{};
    evFileID fid{};
    FILE *fout = nullptr;
    int flags = 0;
    int fd = -1;
    std::string buf;             // incomplete last line, carried over
    bool discarding = false;     // the rest of an over-long line is dropped
    int nesting = 0;             // "file" commands that led here
    std::vector<char *> tok;     // reused from line to line
    int ntok = 0;                // capacity of tok
    int closing = 0;
    void *priv = nullptr;
    FILE *fin = nullptr;         // input stream, if the source came with one
    bool watched = false;
    std::string origin;          // file name of a file of commands, else empty
    long lineno = 0;             // lines of it read so far
    void (*at_eof)(evContext, void *) = nullptr; // called once its input has ended
    void *at_eof_arg = nullptr;
};

namespace {

constexpr size_t CHUNK = 1024;
// No command comes near this; a longer line is the sign of a fault or an
// attack, and holding it would cost memory and, worse, time of every timer.
constexpr size_t CONFIG_LINE_MAX = 64 * 1024;
constexpr int FIRST_TOK_SLOTS = 8;
constexpr int INTERACTIVE = 1;

struct cfgsrc *cfgsrc_head = nullptr;
// The source whose line is running, if any: a source attached meanwhile was
// attached by that line ("file").
struct cfgsrc *running = nullptr;
// Files being run to their end before the loop starts, and their failed
// lines.
int sync_depth = 0;
int sync_failures = 0;

// A failing line of a file answers through a capture stream, so that its
// answer can carry the file name and line; what a handler keeps of the
// stream for later (a lookup's answer) must reach the real output instead.
struct capture {
    FILE *cap;
    FILE *out;
};
std::vector<capture> captures;

void unlink_source(struct cfgsrc *s)
{
    for (struct cfgsrc **pp = &cfgsrc_head; *pp; pp = &(*pp)->next)
        if (*pp == s) {
            *pp = s->next;
            return;
        }
}

void end_source(struct cfgsrc *s);

// Sources attached with "file" from a session write to the session's stream;
// once that stream is closed they have nowhere to write, so they end with it.
void end_dependants(struct cfgsrc *s)
{
    for (;;) {
        struct cfgsrc *o = cfgsrc_head;
        while (o && o->fout != s->fout)
            o = o->next;
        if (!o)
            return;
        end_source(o);
    }
}

void end_source(struct cfgsrc *s)
{
    if (s->watched && evDeselectFD(s->ctx, s->fid) < 0)
        err(1, "evDeselectFD(stdin)");
    s->watched = false;
    if (dopt <= 1)
        fprintf(stderr, "Closing fd %d\n", s->fd);
    log_close(s->fd);
    unlink_source(s);
    if (s->fout && outq_fd(s->fout) == s->fd) {
        end_dependants(s);
        fclose(s->fout);
    } else if (s->fin) {
        fclose(s->fin);
    } else {
        close(s->fd);
    }
    delete s;
}

// Tokens are separated by runs of blanks and tabs only; the vector keeps
// one slot free for the terminating null.
int tokenise(struct cfgsrc *s, char *p)
{
    int count = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (!*p)
            break;
        if (count >= s->ntok - 1) {
            int n = s->ntok ? s->ntok * 2 : FIRST_TOK_SLOTS;
            s->tok.resize(static_cast<size_t>(n));
            s->ntok = n;
        }
        s->tok[static_cast<size_t>(count++)] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
    }
    if (s->ntok == 0) {
        s->tok.resize(FIRST_TOK_SLOTS);
        s->ntok = FIRST_TOK_SLOTS;
    }
    s->tok[static_cast<size_t>(count)] = nullptr;
    return count;
}

void end_of_line(struct cfgsrc *s)
{
    if (s->flags & INTERACTIVE)
        fprintf(s->fout, "%d> ", s->fd);
    fflush(s->fout);
}

void too_long(struct cfgsrc *s)
{
    s->buf.clear();
    s->buf.shrink_to_fit();
    fprintf(s->fout, "Error: line longer than %zu bytes, ignored up to its end\n", CONFIG_LINE_MAX);
    fflush(s->fout);
}

// The carried-over line grows in place (geometrically), and every byte is
// looked at once, so the cost of reading is linear in the input.
void run_lines(struct cfgsrc *s, const char *chunk)
{
    // A NUL ends the usable text of the chunk.
    const char *p = chunk;
    const char *end = chunk + strlen(chunk);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t take = static_cast<size_t>((nl ? nl : end) - p);
        if (s->discarding) {
            if (!nl)
                return;
            s->discarding = false;
            end_of_line(s);
            p = nl + 1;
            continue;
        }
        if (s->buf.size() + take > CONFIG_LINE_MAX) {
            too_long(s);
            if (!nl) {
                s->discarding = true;
                return;
            }
            end_of_line(s);
            p = nl + 1;
            continue;
        }
        try {
            s->buf.append(p, take);
        } catch (const std::bad_alloc &) {
            s->buf = std::string();
            return;
        }
        if (!nl)
            return;
        config_source_line(s, s->buf.data());
        s->buf.clear();
        end_of_line(s);
        p = nl + 1;
    }
}

// A file's last line may lack its newline (an editor that writes none):
// at the end of the file it is a line all the same.  A session or terminal
// that hangs up in mid-line has not finished typing it.
void run_last_line(struct cfgsrc *s)
{
    if ((s->flags & INTERACTIVE) || s->discarding || s->buf.empty())
        return;
    config_source_line(s, s->buf.data());
    s->buf.clear();
    end_of_line(s);
}

void on_ready(evContext, void *uap, int, int) { config_source_ready(static_cast<struct cfgsrc *>(uap)); }

bool fd_valid(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

} // namespace

namespace {

int execute(struct cfgsrc *s, char *line, FILE *out)
{
    int count;
    try {
        count = tokenise(s, line);
    } catch (const std::bad_alloc &) {
        fprintf(out, "Error: %s\n", strerror(ENOMEM));
        return ENOMEM;
    }
    int flag = 0;
    if (count > 0 && strcmp(s->tok[static_cast<size_t>(count - 1)], "?") == 0) {
        s->tok[static_cast<size_t>(--count)] = nullptr;
        flag |= CFG_HELP;
    }
    s->priv = nullptr;
    struct cfgsrc *outer = running;
    running = s;
    int r = ConfigCall(gcfl, s->ctx, out, &s->priv, s->tok.data(), flag);
    running = outer;
    if (r > 0)
        fprintf(out, "Error: %s\n", strerror(r));
    return r;
}

// The answer of a failed line of a file, every line of it behind
// "file:line: ".
void write_located(const struct cfgsrc *s, const char *text, size_t len)
{
    const char *p = text, *end = text + len;
    if (p == end) {
        fprintf(s->fout, "%s:%ld: command failed\n", s->origin.c_str(), s->lineno);
        return;
    }
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl ? nl : end;
        fprintf(s->fout, "%s:%ld: %.*s\n", s->origin.c_str(), s->lineno,
                static_cast<int>(stop - p), p);
        p = nl ? nl + 1 : end;
    }
}

int execute_located(struct cfgsrc *s, char *line)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *cap = open_memstream(&text, &len);
    if (!cap)
        return execute(s, line, s->fout);
    try {
        captures.push_back({cap, s->fout});
    } catch (const std::bad_alloc &) {
        fclose(cap);
        free(text);
        return execute(s, line, s->fout);
    }
    int r = execute(s, line, cap);
    for (auto it = captures.begin(); it != captures.end(); ++it)
        if (it->cap == cap) {
            captures.erase(it);
            break;
        }
    fclose(cap);
    if (r != 0)
        write_located(s, text, len);
    else
        fwrite(text, 1, len, s->fout);
    free(text);
    return r;
}

} // namespace

extern "C" {

void config_source_line(struct cfgsrc *s, char *line)
{
    s->lineno++;
    while (*line && !isgraph(static_cast<unsigned char>(*line)))
        line++;
    size_t n = strlen(line);
    while (n > 0 && !isgraph(static_cast<unsigned char>(line[n - 1])))
        line[--n] = '\0';
    if (!*line || *line == '#')
        return;
    int r = s->origin.empty() ? execute(s, line, s->fout) : execute_located(s, line);
    if (r != 0 && sync_depth > 0)
        sync_failures++;
}

int config_source_ready(struct cfgsrc *s)
{
    char chunk[CHUNK + 1];
    ssize_t n;
    do
        n = read(s->fd, chunk, CHUNK);
    while (n < 0 && errno == EINTR);
    // A spurious wake-up on a non-blocking descriptor is not the end of input.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    if (n <= 0) {
        if (n == 0)
            run_last_line(s);
        void (*at_eof)(evContext, void *) = s->at_eof;
        void *arg = s->at_eof_arg;
        evContext ctx = s->ctx;
        end_source(s);
        if (at_eof)
            at_eof(ctx, arg);
        return 0;
    }
    chunk[n] = '\0';
    run_lines(s, chunk);
    if (s->closing) {
        end_source(s);
        return 0;
    }
    return 1;
}

int config_source_nesting(void) { return running ? running->nesting : 0; }

FILE *config_source_output(FILE *f)
{
    for (const capture &c : captures)
        if (c.cap == f)
            return c.out;
    return f;
}

struct cfgsrc *config_source_file(evContext ctx, FILE *fo, FILE *fi, const char *name, int watch)
{
    struct cfgsrc *s = config_source_attach(ctx, config_source_output(fo), fi, -1, 0, watch);
    if (!s)
        return nullptr;
    try {
        s->origin = name;
    } catch (const std::bad_alloc &) {
        // Without its name the file still runs, its answers unlocated.
    }
    return s;
}

int config_source_run(struct cfgsrc *s)
{
    int before = sync_failures;
    sync_depth++;
    while (config_source_ready(s))
        ;
    sync_depth--;
    int failed = sync_failures - before;
    if (sync_depth == 0)
        sync_failures = 0;
    return failed;
}

int config_source_running_to_end(void) { return sync_depth > 0; }

void config_source_mark_closing(FILE *f)
{
    for (struct cfgsrc *s = cfgsrc_head; s; s = s->next)
        if (s->fout == f) {
            s->closing = 1;
            return;
        }
}

struct cfgsrc *config_source_attach(evContext ctx, FILE *fo, FILE *fi, int fd, int flags,
                                    int watch)
{
    if (fd < 0) {
        if (!fi)
            err(1, "must specify something to ConfigSource");
        fd = fileno(fi);
    }
    // A session: its output waits in a queue of its own while the peer
    // reads slowly, and closing that stream ends the connection.
    bool session = false;
    if (!fo && !fi) {
        fo = fd_valid(fd) ? outq_session(ctx, fd) : nullptr;
        if (!fo)
            err(1, "ConfigSource() giving up");
        session = true;
    }
    if (!fd_valid(fd))
        err(1, "ConfigSource() giving up");
    // Commands need somewhere to answer.
    if (!fo)
        fo = stderr;

    auto *s = new (std::nothrow) cfgsrc;
    if (!s) {
        warn("Could not allocate memory.");
        if (session)
            fclose(fo);
        else if (fi)
            fclose(fi);
        else
            close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->nesting = running ? running->nesting + 1 : 0;
    s->fout = fo;
    s->fin = fi;
    s->flags = flags;
    s->ctx = ctx;
    s->next = cfgsrc_head;
    cfgsrc_head = s;

    if (watch) {
        if (evSelectFD(ctx, fd, EV_READ | EV_EXCEPT, on_ready, s, &s->fid) < 0) {
            int e = errno;
            if (session)
                fclose(fo);
            else if (fi)
                fclose(fi);
            errno = e;
            err(1, "evSelectFD()");
        }
        s->watched = true;
    }
    if (flags & INTERACTIVE) {
        fprintf(fo, "%d> ", fd);
        fflush(fo);
    }
    return s;
}

void ConfigSource(evContext ctx, FILE *fo, FILE *fi, int fd, int flags)
{
    config_source_attach(ctx, fo, fi, fd, flags, 1);
}

void config_source_at_eof(struct cfgsrc *s, void (*fn)(evContext ctx, void *arg), void *arg)
{
    s->at_eof = fn;
    s->at_eof_arg = arg;
}

void config_source_end_all(void)
{
    while (cfgsrc_head)
        end_source(cfgsrc_head);
}

} // extern "C"
