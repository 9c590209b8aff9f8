// shmview: for every file named on the command line, walk the chunks of a
// horlod status file and print the statistics line of selected sources.
//
// The open file, its identity and size, and its mapping are kept across the
// arguments: naming the same unchanged file again prints nothing.  The file
// is mapped read-only and private; the daemon writes it while we read and we
// take no precautions against a record changing under us.
#include "shmview.h"

#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "shmem.h"

namespace {

int shmem_fd = -1;
struct stat shmem_stat;
void *shmem_map = nullptr;
size_t shmem_len = 0;
const struct horlo_id *shmem_id = nullptr;

// Closes the current file and drops its mapping.  The mapping's address is
// kept as the placement hint for the next one.
void forget()
{
    if (shmem_len)
        munmap(shmem_map, shmem_len);
    shmem_len = 0;
    if (shmem_fd >= 0)
        close(shmem_fd);
    shmem_fd = -1;
    shmem_id = nullptr;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

uint32_t read_u32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Chunks back to back from offset 0, each advancing by its length; a zero
// length (the fill after the last chunk) or the end of the file stops.
// A header or a source record that does not fit in the file stops as well.
void walk(const char *name)
{
    const auto *base = static_cast<const unsigned char *>(shmem_map);
    shmem_id = nullptr;
    for (size_t pos = 0; pos < shmem_len;) {
        if (shmem_len - pos < sizeof(struct shmem_hdr)) {
            warnx("%s: truncated chunk header at %zu", name, pos);
            return;
        }
        const uint32_t tag = read_u32(base + pos + offsetof(struct shmem_hdr, tag));
        const uint32_t length = read_u32(base + pos + offsetof(struct shmem_hdr, length));
        const size_t payload = pos + sizeof(struct shmem_hdr);
        if (tag == SHMEM_TAG_ID) {
            shmem_id = reinterpret_cast<const struct horlo_id *>(base + payload);
        } else if (tag == SHMEM_TAG_SRC) {
            if (shmem_len - payload < sizeof(struct source)) {
                warnx("%s: truncated source record at %zu", name, pos);
                return;
            }
            shmview_print(stdout, name, reinterpret_cast<const struct source *>(base + payload));
        }
        if (length == 0)
            return;
        pos += length;
    }
}

// Maps the newly opened file and walks it; the result of the file.
int map_and_walk(const char *name)
{
    shmem_len = static_cast<size_t>(shmem_stat.st_size);
    void *m = mmap(shmem_map, shmem_len, PROT_READ, MAP_PRIVATE, shmem_fd, 0);
    if (m == MAP_FAILED) {
        warn("mmap %s", name);
        shmem_len = 0;
        forget();
        return -1;
    }
    shmem_map = m;
    walk(name);
    if (!shmem_id) {
        warnx("no ID in shmem");
        forget();
        return -1;
    }
    return 0;
}

int check_file(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0) {
        warn("stat(%s)", name);
        forget();
        return -1;
    }
    if (shmem_fd >= 0) {
        if (same_file(st, shmem_stat))
            return 0;
        forget();
    }
    // Never block in open on a FIFO, and read only regular files: a pipe or
    // a device has no size to map and walk.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        warn("open %s", name);
        return -1;
    }
    shmem_fd = fd;
    if (fstat(fd, &shmem_stat) != 0 || !S_ISREG(shmem_stat.st_mode)) {
        warnx("%s: not a regular file", name);
        forget();
        return -1;
    }
    return map_and_walk(name);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: shmview file ...\n");
        return 1;
    }
    int result = 0;
    for (int i = 1; i < argc; i++) {
        result = check_file(argv[i]);
        fflush(stdout);
    }
    // Lines that never reached their reader are no success.
    if (ferror(stdout) || fflush(stdout) != 0) {
        warn("write error");
        return 255;
    }
    return result == 0 ? 0 : 255;
}
