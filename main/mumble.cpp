// Small reporting helpers shared by the daemon and its modules.
#include "internal.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

void WarnV(FILE *f, int error, const char *fmt, va_list ap)
{
    if (fmt)
        vfprintf(f, fmt, ap);
    if (error)
        fprintf(f, ": %s", strerror(error));
    fputs("\n", f);
}

int Warn(FILE *f, int error, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WarnV(f, error, fmt, ap);
    va_end(ap);
    return -1;
}

void Err(FILE *f, int error, const char *fmt, ...)
{
    va_list ap;
    fprintf(f, "%s: ", progname);
    va_start(ap, fmt);
    WarnV(f, error, fmt, ap);
    va_end(ap);
    fflush(f);
    exit(1);
}

int update_string(FILE *f, char **p, const char *q)
{
    size_t len = strlen(q);
    char *old = *p;
    // q may be a suffix of the string it replaces: realloc could free it
    // before the copy, and the storage is already large enough.
    if (old) {
        auto o = reinterpret_cast<uintptr_t>(old);
        auto s = reinterpret_cast<uintptr_t>(q);
        if (s >= o && s <= o + strlen(old)) {
            memmove(old, q, len + 1);
            return 0;
        }
    }
    char *n = static_cast<char *>(realloc(old, len + 1));
    if (!n)
        return Warn(f, errno, "malloc failed");
    memcpy(n, q, len + 1);
    *p = n;
    return 0;
}

void fhexdump(FILE *f, unsigned len, const void *p)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (unsigned i = 0; i < len; i++)
        fprintf(f, "%02x", b[i]);
    fputs("\n", f);
}

} // extern "C"
