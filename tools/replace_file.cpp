/*
 * Each step runs only while `ok` holds, so the first failure skips the rename and falls through to
 * one cleanup at the end.
 */
#include "replace_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool replace_file(const std::string &path, const std::string &text, std::string &error)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        error = path + ": not a file name";
        return false;
    }
    // Same directory as the target, since rename cannot cross file systems: a/b gives a/.b.XXXXXX.
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    std::string tmp = dir + "." + base + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        error = tmp + ": " + strerror(errno);
        return false;
    }
    // mkstemp creates the file readable by its owner only; fchmod is not subject to the umask.
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t r = write(fd, text.data() + done, text.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        ok = r > 0;
        if (ok)
            done += static_cast<size_t>(r);
    }
    // Synced before the rename, or a crash could leave `path` naming an incomplete file.
    ok = ok && fsync(fd) == 0;
    // Kept here because close and unlink may overwrite errno.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error = path + ": " + strerror(saved ? saved : EIO);
    }
    return ok;
}
