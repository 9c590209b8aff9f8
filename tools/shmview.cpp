// shmview: for every file named on the command line, walk the chunks of a
// horlod status file and print the statistics line of selected sources, or
// with -p a line for every NTP partner in use.
//
// The open file, its identity and size, and its mapping are kept across the
// arguments: naming the same unchanged file again prints nothing.  The file
// is mapped read-only and private; the daemon writes it while we read and we
// take no precautions against a record changing under us.  But the file may
// also shrink under us (its owner truncates or replaces it), and a page
// beyond its new end faults: every header and record is copied out of the
// mapping under a guard that turns the fault into "file changed", and lines
// are printed from the copies.
#include "shmview.h"

#include <err.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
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
bool show_partners = false; // -p: the partner table instead of the sources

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

sigjmp_buf fault_jump;
volatile sig_atomic_t copying = 0;

// A fault outside a copy is a fault of ours: it ends the program as before.
void on_sigbus(int sig)
{
    if (copying)
        siglongjmp(fault_jump, 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the guard; the handler it replaces goes to `old`, for the end.
void guard_faults(struct sigaction *old)
{
    struct sigaction sa {};
    sa.sa_handler = on_sigbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, old);
}

// Copies n bytes at offset `off` of the mapping; false when the pages are
// gone because the file shrank.
bool copy_out(void *to, size_t off, size_t n)
{
    if (sigsetjmp(fault_jump, 1) != 0) {
        copying = 0;
        return false;
    }
    copying = 1;
    std::memcpy(to, static_cast<const unsigned char *>(shmem_map) + off, n);
    copying = 0;
    return true;
}

void changed(const char *name, size_t pos)
{
    warnx("%s: file changed while being read (it ends before %zu)", name, pos);
}

// Chunks back to back from offset 0, each advancing by its length; a zero
// length (the fill after the last chunk) or the end of the file stops.
// A header or a source record that does not fit in the file stops as well.
// False when the file shrank during the walk: it is then reported as
// changed, whatever was found.
bool walk(const char *name)
{
    const auto *base = static_cast<const unsigned char *>(shmem_map);
    shmem_id = nullptr;
    for (size_t pos = 0; pos < shmem_len;) {
        if (shmem_len - pos < sizeof(struct shmem_hdr)) {
            warnx("%s: truncated chunk header at %zu", name, pos);
            return true;
        }
        struct shmem_hdr hdr;
        if (!copy_out(&hdr, pos, sizeof hdr)) {
            changed(name, pos);
            return false;
        }
        const size_t payload = pos + sizeof(struct shmem_hdr);
        if (hdr.tag == SHMEM_TAG_ID) {
            shmem_id = reinterpret_cast<const struct horlo_id *>(base + payload);
        } else if (hdr.tag == SHMEM_TAG_SRC) {
            if (shmem_len - payload < sizeof(struct source)) {
                warnx("%s: truncated source record at %zu", name, pos);
                return true;
            }
            struct source src;
            if (!copy_out(&src, payload, sizeof src)) {
                changed(name, payload);
                return false;
            }
            if (!show_partners)
                shmview_print(stdout, name, &src);
        } else if (hdr.tag == SHMEM_TAG_PART && show_partners) {
            // Whole slots within the chunk and the file only.
            size_t end = hdr.length >= sizeof hdr && hdr.length - sizeof hdr <= shmem_len - payload
                             ? payload + (hdr.length - sizeof hdr)
                             : shmem_len;
            for (size_t at = payload; end - at >= sizeof(struct partner); at += sizeof(struct partner)) {
                struct partner slot;
                if (!copy_out(&slot, at, sizeof slot)) {
                    changed(name, at);
                    return false;
                }
                shmview_print_partner(stdout, name, &slot);
            }
        }
        if (hdr.length == 0)
            return true;
        pos += hdr.length;
    }
    return true;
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
    if (!walk(name)) {
        forget();
        return -1;
    }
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
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-p") == 0) {
        show_partners = true;
        first = 2;
    }
    if (argc <= first) {
        fprintf(stderr, "usage: shmview [-p] file ...\n");
        return 1;
    }
    struct sigaction before;
    guard_faults(&before);
    int result = 0;
    for (int i = first; i < argc; i++) {
        result = check_file(argv[i]);
        fflush(stdout);
    }
    sigaction(SIGBUS, &before, nullptr);
    // Lines that never reached their reader are no success.
    if (ferror(stdout) || fflush(stdout) != 0) {
        warn("write error");
        return 255;
    }
    return result == 0 ? 0 : 255;
}
