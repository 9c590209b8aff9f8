// The status file: a memory-mapped file of tagged chunks.  Subsystems keep
// their live records inside the chunks, so every store is at once visible to
// readers in other processes.
//
// Payload addresses must stay valid for the life of the process although the
// file grows.  The first mapping therefore reserves a large inaccessible
// address range, and the file is mapped over its start; growth maps only the
// added pages right behind the existing ones, inside the reservation, so
// earlier pages are never touched and nothing else can be overlaid.
//
// The path may be in a directory that others can write (/tmp): anyone can
// put a directory there or win the race between unlink and create.  Then
// the chunks go to private memory in the same reservation instead, so
// sources, timelines and the partner table work as before; only readers
// outside the process see nothing.
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace {

constexpr size_t RESERVE_BYTES = 256UL << 20;
constexpr unsigned HDR_LEN = sizeof(struct shmem_hdr);
constexpr uint32_t ID_MAJOR = 1;
constexpr uint32_t ID_MINOR = 1;

struct chunk {
    uint32_t tag;
    uint32_t length; // header + payload
    void *payload;
};

struct writer {
    const char *path = nullptr;    // none named: private memory, silently
    int fd = -1;
    bool in_private = false;       // the file was unavailable: private memory
    unsigned char *base = nullptr; // start of the reservation and the file
    size_t mapped = 0;             // bytes of the file mapped at base
    size_t used = 0;               // sum of all chunk lengths
    std::vector<chunk> chunks;
    struct horlo_id *id = nullptr;
};

writer w;

size_t page_size()
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? (size_t)p : 4096;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Whatever sits at the path -- a stale file, someone's symlink -- goes; the
// link itself is removed, never followed, and the new file is created
// exclusively so no one can slip another object in between.
bool open_file()
{
    if (unlink(w.path) < 0 && errno != ENOENT)
        return false;
    int fd = open(w.path, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The creation mode is cut by the umask; readers need 0644.
    if (fchmod(fd, 0644) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    w.fd = fd;
    return true;
}

bool reserve()
{
    void *p = mmap(nullptr, RESERVE_BYTES, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    w.base = (unsigned char *)p;
    return true;
}

// Makes the first `size` bytes of the file (already that long), or of the
// private memory, accessible.
bool map_up_to(size_t size)
{
    if (size <= w.mapped)
        return true;
    if (!w.base && !reserve())
        return false;
    void *want = w.base + w.mapped;
    void *p = w.in_private
                  ? mmap(want, size - w.mapped, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                  : mmap(want, size - w.mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                         w.fd, (off_t)w.mapped);
    if (p != want)
        return false;
    w.mapped = size;
    return true;
}

bool grow(size_t chunk_len)
{
    size_t size = round_up(w.used + chunk_len, page_size());
    if (w.used > RESERVE_BYTES - chunk_len || size > RESERVE_BYTES) {
        errno = ENOMEM; // the file would outgrow the reserved address range
        return false;
    }
    // The blocks are reserved before the pages are touched: on a full file
    // system a store through the mapping would fault (SIGBUS), so a growth
    // that cannot be backed fails here instead.
    if (size > w.mapped && !w.in_private) {
        int e = posix_fallocate(w.fd, (off_t)w.mapped, (off_t)(size - w.mapped));
        if (e != 0) {
            if (ftruncate(w.fd, (off_t)w.mapped) < 0) {
                // The size stays as it was left; nothing is mapped beyond.
            }
            errno = e;
            return false;
        }
    }
    return map_up_to(size);
}

void *place_chunk(uint32_t tag, uint32_t length)
{
    unsigned char *at = w.base + w.used;
    struct shmem_hdr hdr {};
    hdr.tag = tag;
    hdr.length = length;
    memcpy(at, &hdr, sizeof hdr);
    memset(at + HDR_LEN, 0, length - HDR_LEN);
    fprintf(stderr, "SHMEM tag %x len %d at %d/%x\n", (unsigned)tag, (int)(length - HDR_LEN),
            (int)w.used, (unsigned)w.used);
    w.used += length;
    return at + HDR_LEN;
}

} // namespace

extern "C" {

void *shmem_alloc(unsigned len, uint32_t tag)
{
    if (len > RESERVE_BYTES - HDR_LEN) {
        errno = ENOMEM;
        LogErr(Lwarn, "mmap(2) shmem failed");
        return nullptr;
    }
    uint32_t length = len + HDR_LEN;
    try {
        w.chunks.push_back(chunk{tag, length, nullptr});
    } catch (const std::bad_alloc &) {
        LogErr(Lwarn, "Could not open shmem file %s", w.path ? w.path : "(none)");
        return nullptr;
    }
    // Without a file named (parts started on their own, as in tests) the
    // chunks go to private memory, and nothing is missing to warn about.
    if (w.fd < 0 && !w.in_private && !w.path) {
        w.in_private = true;
    } else if (w.fd < 0 && !w.in_private && !open_file()) {
        LogErr(Lwarn, "Could not open shmem file %s", w.path);
        Log(Lwarn, "The status is kept in private memory: sources and NTP work as usual, but "
                   "shmview cannot see them (start horlod with -S to name another status file)");
        w.in_private = true;
    }
    if (!grow(length)) {
        w.chunks.pop_back();
        LogErr(Lwarn, "mmap(2) shmem failed");
        return nullptr;
    }
    void *payload = place_chunk(tag, length);
    w.chunks.back().payload = payload;
    return payload;
}

// Chunk space is never reclaimed: the chunk stays with its last contents.
void shmem_free(void *) {}

void init_shmem(evContext, const char *path)
{
    w.path = path;
    auto *id = (struct horlo_id *)shmem_alloc(sizeof(struct horlo_id), SHMEM_TAG_ID);
    if (!id)
        return;
    id->pid = (int32_t)getpid();
    static_assert(sizeof(HORLO_MAGIC) == sizeof id->magic, "magic and its NUL");
    memcpy(id->magic, HORLO_MAGIC, sizeof id->magic);
    id->major = ID_MAJOR;
    id->minor = ID_MINOR;
    w.id = id;
}

// The process id changes when the daemon detaches.
void run_shmem(void)
{
    if (w.id)
        w.id->pid = (int32_t)getpid();
}

void fini_shmem(evContext)
{
    if (w.base)
        munmap(w.base, RESERVE_BYTES);
    if (w.fd >= 0)
        close(w.fd);
    w = writer{};
}

} // extern "C"
