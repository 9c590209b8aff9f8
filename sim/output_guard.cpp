/*
 * Lets a program take over an output path only when doing so loses nothing but an earlier output
 * of its own. claim_output inspects the path, compares the file's first bytes with a signature and
 * unlinks it on a match; create_output then makes the new file. The order matters: creation fails
 * while the name is still taken, so a path is claimed first.
 */
#include "output_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool starts_with(int fd, const std::string &signature)
{
    std::string head(signature.size(), '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the head is full; a
    // file that ends sooner is no match.
    while (got < head.size()) {
        ssize_t n = read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return head == signature;
}

} // namespace

bool claim_output(const std::string &path, const std::string &signature, std::string &error)
{
    struct stat sb{};
    if (lstat(path.c_str(), &sb) < 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": " + strerror(errno);
        return false;
    }
    const std::string refused = path + ": exists and is not an earlier output of horlosim; "
                                       "not replaced";
    if (!S_ISREG(sb.st_mode)) {
        error = refused;
        return false;
    }
    // Opened without blocking and without following a link put there meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    struct stat now{};
    // Device and inode together identify a file, so one swapped in between lstat and open is
    // refused.
    bool same = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == sb.st_ino &&
                now.st_dev == sb.st_dev;
    bool ours = same && starts_with(fd, signature);
    close(fd);
    if (!ours) {
        error = refused;
        return false;
    }
    if (unlink(path.c_str()) < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

int create_output(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}
