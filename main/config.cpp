// Keyword tables, command dispatch and the built-in commands of the
// command language.
#include "internal.h"
#include "config_source.h"
#include "regular_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
// The table that stands in wherever a caller passes a null list. init_config creates it, and it is
// null again once fini_config or ConfigDestroy has freed it.
struct configlist *gcfl = nullptr;
}

namespace {

// Prefix words dispatch into the table again, once each; a line of nothing
// but prefixes must not take the stack with it.
constexpr int PREFIX_MAX = 16;
// A file that names itself (or a ring of files) must come to an end.
constexpr int FILE_NESTING_MAX = 10;

// Number of prefixed() calls now on the stack, shared by show, list, no and help.
int prefix_depth = 0;

struct configlist *table(struct configlist *cfl) { return cfl ? cfl : gcfl; }

// Runs the rest of the line as a command of its own. ConfigCall has already moved tok past the
// prefix word, and flags add up: "no show x" reaches x with both CFG_NEGATE and CFG_SHOW set.
int prefixed(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    // The sixteenth prefix still passes, at depth 15; a seventeenth finds depth 16 and is refused.
    if (prefix_depth >= PREFIX_MAX) {
        fprintf(f, "more than %d prefix words\n", PREFIX_MAX);
        return -1;
    }
    prefix_depth++;
    int r = ConfigCall(gcfl, ctx, f, priv, tok, flag);
    prefix_depth--;
    return r;
}

// Prints the newest entry first, as ConfigAdd inserts at the head; keywords are padded or cut to
// 20 columns.
void list_keywords(FILE *f, const struct configlist *cfl)
{
    for (const struct config *c = cfl->head; c; c = c->next)
        fprintf(f, "%-20.20s %s\n", c->keyword, c->help ? c->help : "");
}

int show_cmd(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    return prefixed(ctx, f, priv, tok, flag | CFG_SHOW);
}

int no_cmd(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    return prefixed(ctx, f, priv, tok, flag | CFG_NEGATE);
}

int help_cmd(evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    return prefixed(ctx, f, priv, tok, flag | CFG_HELP);
}

int file_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (!tok[0] || (flag & CFG_HELP)) {
        ConfigHelp(f, "file $filename");
        return 0;
    }
    // "no file x" and "show file x" succeed without opening anything.
    if (flag & (CFG_NEGATE | CFG_SHOW))
        return 0;
    // A line of a file at nesting 9 may still open one at nesting 10, whose own "file" lines are
    // refused.
    if (config_source_nesting() >= FILE_NESTING_MAX) {
        fprintf(f, "file %s: files nested more than %d deep, not read\n", tok[0],
                FILE_NESTING_MAX);
        return -1;
    }
    const char *why = nullptr;
    FILE *fi = fopen_regular(tok[0], &why);
    if (!fi) {
        fprintf(f, "open(%s): %s\n", tok[0], why);
        return -1;
    }
    // Before the loop runs (the start-up files), a file is read at once,
    // and its failed lines count as this line's failure.
    bool at_once = config_source_running_to_end();
    struct cfgsrc *s = config_source_file(ctx, f, fi, tok[0], !at_once);
    // The run reads to the end and deletes s, so s must not be used afterwards. Returning -1 makes
    // the calling line fail too: one bad line in a nested file counts twice in the outer file's
    // total.
    if (s && at_once && config_source_run(s) > 0)
        return -1;
    return 0;
}

int close_cmd(evContext, FILE *f, void *, char **, int flag)
{
    // Asking how to close is not closing.
    if (flag & CFG_HELP) {
        ConfigHelp(f, "close");
        return 0;
    }
    // The configuration file and the terminal write to stderr; ending them
    // from a command would leave the daemon without its console.
    f = config_source_output(f);
    // A positive result is an errno value whose text the caller prints; -1 goes with a message
    // already written here.
    if (f == stderr)
        return EPERM;
    // Only a mark: the source is still running this line, and config_source_ready ends it after
    // the rest of the chunk has run.
    config_source_mark_closing(f);
    return 0;
}

} // namespace

extern "C" {

struct configlist *ConfigCreate(void)
{
    return static_cast<struct configlist *>(calloc(1, sizeof(struct configlist)));
}

// Frees the entries but not their keyword and help strings, which belong to whoever registered
// them.
void ConfigDestroy(struct configlist *cfl)
{
    if (!cfl)
        return;
    while (cfl->head) {
        struct config *c = cfl->head;
        cfl->head = c->next;
        free(c);
    }
    // Keeps table() from handing out the freed list.
    if (cfl == gcfl)
        gcfl = nullptr;
    free(cfl);
}

// Stores the pointers without copying, so both strings must outlive the entry. Returns -1 when
// there is no table, keyword, handler or memory.
int ConfigAdd(struct configlist *cfl, const char *keyword, conffunc_t *func, const char *help)
{
    cfl = table(cfl);
    if (!cfl || !keyword || !func)
        return -1;
    auto *c = static_cast<struct config *>(calloc(1, sizeof(struct config)));
    if (!c)
        return -1;
    c->keyword = keyword;
    c->help = help;
    c->func = func;
    // A keyword added twice is answered by the newer entry; ConfigDel removes that one and
    // uncovers the older.
    c->next = cfl->head;
    cfl->head = c;
    return 0;
}

void ConfigDel(struct configlist *cfl, const char *keyword)
{
    struct configlist *t = table(cfl);
    if (t && keyword) {
        // pp points at the link itself, so removing the head needs no special case.
        for (struct config **pp = &t->head; *pp; pp = &(*pp)->next) {
            if (strcmp((*pp)->keyword, keyword) == 0) {
                struct config *c = *pp;
                *pp = c->next;
                free(c);
                return;
            }
        }
    }
    fprintf(stderr, "%s: ConfigDel(%p, %s) found nothing\n", progname,
            static_cast<void *>(t), keyword ? keyword : "(null)");
}

int ConfigCall(struct configlist *cfl, evContext ctx, FILE *f, void *priv, char **tok, int flag)
{
    cfl = table(cfl);
    if (!cfl)
        return -1;
    // A bare "help" or "?" arrives here with CFG_HELP and lists the table; a bare "show" is an
    // error.
    if (!tok || !tok[0]) {
        if (flag & CFG_HELP) {
            list_keywords(f, cfl);
            return 0;
        }
        fputs("need more to make complete command\n", f);
        return -1;
    }
    // Keywords must match exactly, and the handler sees only the words after its own.
    for (const struct config *c = cfl->head; c; c = c->next)
        if (strcmp(c->keyword, tok[0]) == 0)
            return c->func(ctx, f, priv, tok + 1, flag);
    fprintf(f, "Failed to find a match for \"%s\"\n", tok[0]);
    return -1;
}

void ConfigHelp(FILE *f, const char *text) { fprintf(f, "%s\n", text); }

void init_config(evContext)
{
    if (gcfl)
        return;
    gcfl = ConfigCreate();
    if (!gcfl)
        LOGASSERT("no memory for the command table");
    struct builtin {
        const char *keyword;
        conffunc_t *func;
        const char *help;
    };
    static constexpr builtin BUILTINS[] = {
        {"show", show_cmd, "display information"},
        {"list", show_cmd, "display information"},
        {"no", no_cmd, "negate command"},
        {"help", help_cmd, "display help information"},
        {"file", file_cmd, "read config from file"},
        {"close", close_cmd, "close interactive session"},
    };
    for (const auto &b : BUILTINS)
        if (ConfigAdd(gcfl, b.keyword, b.func, b.help) < 0)
            LOGASSERT("cannot register command %s", b.keyword);
}

void fini_config(evContext)
{
    // Sources go first, so that none is left to run a line against a freed table.
    config_source_end_all();
    ConfigDestroy(gcfl);
    gcfl = nullptr;
    prefix_depth = 0;
}

} // extern "C"
