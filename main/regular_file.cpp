// Files named in commands and on command lines are opened without blocking
// and must be regular files.
#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

const char *not_regular(mode_t mode)
{
    if (S_ISREG(mode))
        return nullptr;
    return S_ISDIR(mode) ? strerror(EISDIR) : "not a regular file";
}

int open_regular(const char *path, const char **why)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct stat sb{};
    if (fstat(fd, &sb) < 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    if (const char *refused = not_regular(sb.st_mode)) {
        *why = refused;
        close(fd);
        return -1;
    }
    // Regular files never block; reads later are plain ones.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

FILE *fopen_regular(const char *path, const char **why)
{
    int fd = open_regular(path, why);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        *why = strerror(errno);
        close(fd);
    }
    return f;
}

} // extern "C"
