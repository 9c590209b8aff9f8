// Command sources: reading a descriptor chunk by chunk, splitting the input
// into lines, tokenising each line and running it through the interpreter.
#include "config_source.h"

#include <ctype.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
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
    std::vector<char *> tok;     // reused from line to line
    int ntok = 0;                // capacity of tok
    int closing = 0;
    void *priv = nullptr;
    FILE *fin = nullptr;         // input stream, if the source came with one
    bool watched = false;
};

namespace {

constexpr size_t kChunk = 1024;
constexpr int kFirstTokSlots = 8;
constexpr int kInteractive = 1;

struct cfgsrc *cfgsrc_head = nullptr;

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
    if (s->fout && fileno(s->fout) == s->fd) {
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
            int n = s->ntok ? s->ntok * 2 : kFirstTokSlots;
            s->tok.resize(static_cast<size_t>(n));
            s->ntok = n;
        }
        s->tok[static_cast<size_t>(count++)] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
    }
    if (s->ntok == 0) {
        s->tok.resize(kFirstTokSlots);
        s->ntok = kFirstTokSlots;
    }
    s->tok[static_cast<size_t>(count)] = nullptr;
    return count;
}

void run_lines(struct cfgsrc *s, const char *chunk)
{
    // A NUL ends the usable text of the chunk.
    size_t len = strlen(chunk);
    size_t scan = s->buf.size();
    std::string text;
    try {
        text = std::move(s->buf);
        s->buf = std::string();
        text.append(chunk, len);
    } catch (const std::bad_alloc &) {
        s->buf = std::string();
        return;
    }
    size_t start = 0, nl;
    while ((nl = text.find('\n', scan)) != std::string::npos) {
        text[nl] = '\0';
        config_source_line(s, &text[start]);
        if (s->flags & kInteractive)
            fprintf(s->fout, "%d> ", s->fd);
        fflush(s->fout);
        start = scan = nl + 1;
    }
    try {
        s->buf.assign(text, start, std::string::npos);
    } catch (const std::bad_alloc &) {
        s->buf = std::string();
    }
}

void on_ready(evContext, void *uap, int, int) { config_source_ready(static_cast<struct cfgsrc *>(uap)); }

bool fd_valid(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

} // namespace

extern "C" {

void config_source_line(struct cfgsrc *s, char *line)
{
    while (*line && !isgraph(static_cast<unsigned char>(*line)))
        line++;
    size_t n = strlen(line);
    while (n > 0 && !isgraph(static_cast<unsigned char>(line[n - 1])))
        line[--n] = '\0';
    if (!*line || *line == '#')
        return;

    int count;
    try {
        count = tokenise(s, line);
    } catch (const std::bad_alloc &) {
        fprintf(s->fout, "Error: %s\n", strerror(ENOMEM));
        return;
    }
    int flag = 0;
    if (count > 0 && strcmp(s->tok[static_cast<size_t>(count - 1)], "?") == 0) {
        s->tok[static_cast<size_t>(--count)] = nullptr;
        flag |= CFG_HELP;
    }
    s->priv = nullptr;
    int r = ConfigCall(gcfl, s->ctx, s->fout, &s->priv, s->tok.data(), flag);
    if (r > 0)
        fprintf(s->fout, "Error: %s\n", strerror(r));
}

int config_source_ready(struct cfgsrc *s)
{
    char chunk[kChunk + 1];
    ssize_t n;
    do
        n = read(s->fd, chunk, kChunk);
    while (n < 0 && errno == EINTR);
    // A spurious wake-up on a non-blocking descriptor is not the end of input.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    if (n <= 0) {
        end_source(s);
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
    if (!fo && !fi) {
        fi = fd_valid(fd) ? fdopen(fd, "r+") : nullptr;
        fo = fi;
        if (!fi)
            err(1, "ConfigSource() giving up");
    }
    if (!fd_valid(fd))
        err(1, "ConfigSource() giving up");
    // Commands need somewhere to answer.
    if (!fo)
        fo = stderr;

    auto *s = new (std::nothrow) cfgsrc;
    if (!s) {
        warn("Could not allocate memory.");
        if (fi)
            fclose(fi);
        else
            close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->fout = fo;
    s->fin = fi;
    s->flags = flags;
    s->ctx = ctx;
    s->next = cfgsrc_head;
    cfgsrc_head = s;

    if (watch) {
        if (evSelectFD(ctx, fd, EV_READ | EV_EXCEPT, on_ready, s, &s->fid) < 0) {
            int e = errno;
            if (fi)
                fclose(fi);
            errno = e;
            err(1, "evSelectFD()");
        }
        s->watched = true;
    }
    if (flags & kInteractive) {
        fprintf(fo, "%d> ", fd);
        fflush(fo);
    }
    return s;
}

void ConfigSource(evContext ctx, FILE *fo, FILE *fi, int fd, int flags)
{
    config_source_attach(ctx, fo, fi, fd, flags, 1);
}

} // extern "C"
