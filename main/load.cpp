// The module loader: the "load" command opens a plug-in, runs its
// initialisation function and checks the interface magic it returns.
//
// Nothing may ever refer into an object that has been closed.  Once a
// plug-in's initialisation has run it may have registered commands, log
// handles, timers or a selector, whatever it then returns, so such an object
// is never closed again: a failed one simply is not listed.  Only an object
// whose code never ran is closed.
#include "internal.h"
#include "regular_file.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

extern "C" {

struct load {
    struct load *next;
    char *name;     /* as typed after "load" */
    void *dlhandle;
};

struct load *load_head;

} // extern "C"

namespace {

constexpr size_t MAGIC_LEN = 32;

void append(struct load *l)
{
    struct load **pp = &load_head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = l;
}

void unlink_entry(struct load *l)
{
    for (struct load **pp = &load_head; *pp; pp = &(*pp)->next)
        if (*pp == l) {
            *pp = l->next;
            return;
        }
}

// `what` ("init" or "fini"), else "<suffix>_<what>" with the text after the
// last "." of the name (the whole name when it has none): horlo.dcf77
// provides dcf77_init and dcf77_fini.
void *find_entry(void *h, const char *name, const char *what)
{
    if (void *sym = dlsym(h, what))
        return sym;
    const char *dot = strrchr(name, '.');
    std::string fn = std::string(dot ? dot + 1 : name) + "_" + what;
    return dlsym(h, fn.c_str());
}

ref_init_t *find_init(void *h, const char *name)
{
    return reinterpret_cast<ref_init_t *>(find_entry(h, name, "init"));
}

bool magic_matches(const char *m) { return m && strncmp(m, HORLO_MAGIC, MAGIC_LEN) == 0; }

// A positive system error number makes the interpreter add an "Error:" line;
// when the loader left none behind, the failure is still one, and already
// explained on the output.
int current_error()
{
    return errno > 0 ? errno : -1;
}

// dlopen would wait on a FIFO for a writer and read a device forever: what
// a path names must be a regular file.  A missing file is left to dlopen,
// which explains it; a bare name is looked up in the system's library
// directories.
bool loadable(FILE *f, const char *name)
{
    struct stat sb;
    if (!strchr(name, '/') || stat(name, &sb) < 0 || !not_regular(sb.st_mode))
        return true;
    fprintf(f, "load failed, %s: %s\n", name, not_regular(sb.st_mode));
    return false;
}

int load_plugin(evContext ctx, FILE *f, const char *name)
{
    if (!loadable(f, name))
        return -1;
    auto *l = (struct load *)calloc(1, sizeof(struct load));
    if (!l || !(l->name = strdup(name))) {
        free(l);
        return ENOMEM;
    }
    append(l);

    int result = 0;
    bool ran = false;
    errno = 0;
    l->dlhandle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (!l->dlhandle) {
        int e = errno;
        const char *why = dlerror();
        fprintf(f, "load failed, dlopen(%s) %s\n", name, why ? why : "");
        errno = e;
        result = current_error();
    } else if (ref_init_t *init = find_init(l->dlhandle, name); !init) {
        fprintf(f, "load failed, no \"init\" function\n");
        result = current_error();
    } else {
        ran = true;
        if (magic_matches(init(ctx)))
            return 0;
        fprintf(f, "load failed, module has wrong magic number.\n");
        result = EINVAL;
    }

    unlink_entry(l);
    if (l->dlhandle && !ran)
        dlclose(l->dlhandle);
    free(l->name);
    free(l);
    return result;
}

int load_cmd(evContext ctx, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_SHOW) {
        for (struct load *l = load_head; l; l = l->next)
            fprintf(f, "load %s\n", l->name);
        return 0;
    }
    if ((flag & CFG_HELP) || !tok[0] || tok[1]) {
        ConfigHelp(f, "load $filename");
        return 0;
    }
    if (flag & CFG_NEGATE)
        return EINVAL; // plug-ins cannot be unloaded
    return load_plugin(ctx, f, tok[0]);
}

} // namespace

namespace {
bool started = false;
}

extern "C" void init_load(evContext)
{
    if (started)
        return;
    started = true;
    if (ConfigAdd(nullptr, "load", load_cmd, "load extension module") < 0)
        LOGASSERT("cannot register the load command");
}

extern "C" void fini_plugins(evContext ctx)
{
    while (load_head) {
        struct load *last = load_head;
        while (last->next)
            last = last->next;
        unlink_entry(last);
        if (auto *fini = reinterpret_cast<ref_fini_t *>(find_entry(last->dlhandle, last->name,
                                                                    "fini"))) {
            fini(ctx);
            dlclose(last->dlhandle);
        }
        free(last->name);
        free(last);
    }
}

extern "C" void fini_load(evContext ctx)
{
    fini_plugins(ctx);
    if (started)
        ConfigDel(nullptr, "load");
    started = false;
}
