// The almanac cache.  A full almanac -- 34 Cb pages, the first numbered
// 5/1 -- is written to a file by a worker thread; when the receiver sends
// the page 0/0 (it has no almanac), the file is read back by the worker and
// uploaded over the next two Ha messages.  The file is the 34 frames as
// received, 1122 bytes, no header.
//
// Hand-over: the loop starts the worker only from COLLECT, after setting
// LOAD or SAVE; the worker then owns the almanac fields and publishes its
// result by writing LOADED or DONE last.  A worker that failed also ends
// in DONE, so the loop joins it and collects again.
#include "oncore_m12.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oncore_m12 {

namespace {

void publish(struct instance *ip, enum almanac_state st)
{
    ip->almanac_work.store(st, std::memory_order_release);
}

enum almanac_state work_of(const struct instance *ip)
{
    return static_cast<enum almanac_state>(ip->almanac_work.load(std::memory_order_acquire));
}

void drop_buffer(struct instance *ip)
{
    free(ip->almanac);
    ip->almanac = nullptr;
    ip->almanac_ptr = nullptr;
}

void start_worker(struct instance *ip, enum almanac_state job)
{
    ip->almanac_job = strdup(ip->almanac_file);
    if (ip->almanac_job) {
        publish(ip, job);
        if (pthread_create(&ip->almanac_thread, nullptr, Cb_thread, ip) == 0)
            return;
    }
    Log(Lwarn, "pthread_create failed");
    free(ip->almanac_job);
    ip->almanac_job = nullptr;
    drop_buffer(ip);
    publish(ip, ALMANAC_COLLECT);
}

bool page_is(const unsigned char *b, int a, int c) { return b[4] == a && b[5] == c; }

// ---- the worker ----

// Writes the almanac to a temporary file beside the cache and renames it
// over the cache.  The temporary name is made afresh and unpredictably
// (mkstemp, created exclusively), so that nothing another user plants in a
// shared directory is followed, reused or stands in the way.
void save(struct instance *ip)
{
    const char *path = ip->almanac_job;
    char *tmp = nullptr;
    if (asprintf(&tmp, "%s.XXXXXX", path) < 0) {
        warnx("Could not allocate memory.");
        return;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    // Readable as a cache file always was; mkstemp makes it 0600.
    if (fd >= 0 && fchmod(fd, 0644) < 0) {
        int e = errno;
        close(fd);
        unlink(tmp);
        fd = -1;
        errno = e;
    }
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!fp) {
        warn("cannot open %s", tmp);
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        free(tmp);
        return;
    }
    bool written = fwrite(ip->almanac, ALMANAC_SIZE, 1, fp) == 1;
    bool closed = fclose(fp) == 0;
    if (!written || !closed) {
        warn("cannot write/close %s", tmp);
        unlink(tmp);
    } else if (rename(tmp, path) < 0) {
        warn("cannot rename %s to %s", tmp, path);
        unlink(tmp);
    }
    free(tmp);
}

// What is uploaded goes to the receiver as commands: the cache must be a
// regular file (a FIFO or a device could hold the worker for ever), not a
// link (one planted in a shared directory could name any file), and
// written only by root or the daemon's own user.
bool trusted_cache(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Every page as a receiver sends it: "@@Cb", the payload, a checksum that
// holds, CR LF.
bool well_formed(const unsigned char *alm)
{
    for (int i = 0; i < ALMANAC_PAGES; i++) {
        const unsigned char *p = alm + i * ALMANAC_PAGE_LEN;
        if (memcmp(p, "@@Cb", 4) != 0 || xor_of(p + 2, ALMANAC_PAGE_LEN - 4) != 0 ||
            p[ALMANAC_PAGE_LEN - 2] != '\r' || p[ALMANAC_PAGE_LEN - 1] != '\n')
            return false;
    }
    return true;
}

// Reads the cache.  Returns true when all 1122 bytes were read and hold 34
// well-formed pages.
bool load(struct instance *ip)
{
    const char *path = ip->almanac_job;
    if (!ip->almanac && !(ip->almanac = static_cast<unsigned char *>(malloc(ALMANAC_SIZE)))) {
        warnx("Could not allocate memory.");
        return false;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    FILE *fp = nullptr;
    if (fd >= 0 && !trusted_cache(fd)) {
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
    }
    if (fd < 0 || !(fp = fdopen(fd, "r"))) {
        warn("cannot open %s", path);
        if (fd >= 0)
            close(fd);
        drop_buffer(ip);
        return false;
    }
    bool read_all = fread(ip->almanac, ALMANAC_SIZE, 1, fp) == 1;
    bool closed = fclose(fp) == 0;
    if (!read_all || !closed) {
        warnx("cannot read/close %s", path);
        drop_buffer(ip);
        return false;
    }
    if (!well_formed(ip->almanac)) {
        warnx("%s: not an almanac of 34 Cb pages, not uploaded", path);
        drop_buffer(ip);
        return false;
    }
    ip->almanac_ptr = ip->almanac;
    ip->almanac_n = 0;
    return true;
}

} // namespace

void *Cb_thread(void *p)
{
    auto *ip = static_cast<struct instance *>(p);
    switch (work_of(ip)) {
    case ALMANAC_SAVE:
        save(ip);
        drop_buffer(ip);
        publish(ip, ALMANAC_DONE);
        break;
    case ALMANAC_LOAD:
        publish(ip, load(ip) ? ALMANAC_LOADED : ALMANAC_DONE);
        break;
    default:
        warnx("ip->almanac_work = %d ??", static_cast<int>(work_of(ip)));
        break;
    }
    pthread_exit(nullptr);
}

void handle_Cb(evContext, struct instance *ip, struct oncore_msg *)
{
    const unsigned char *b = ip->serial_buf;
    if (work_of(ip) != ALMANAC_COLLECT)
        return;
    if (page_is(b, 0, 0)) {
        if (ip->almanac_file)
            start_worker(ip, ALMANAC_LOAD);
        return;
    }
    if (page_is(b, 5, 1)) {
        if (!ip->almanac && !(ip->almanac = static_cast<unsigned char *>(malloc(ALMANAC_SIZE)))) {
            Log(Lwarn, "Could not allocate memory.");
            return;
        }
        ip->almanac_ptr = ip->almanac;
    }
    if (!ip->almanac || ip->almanac_ptr == ip->almanac + ALMANAC_SIZE)
        return;
    memcpy(ip->almanac_ptr, b, ALMANAC_PAGE_LEN);
    ip->almanac_ptr += ALMANAC_PAGE_LEN;
    if (ip->almanac_ptr != ip->almanac + ALMANAC_SIZE)
        return;
    Log(Linfo, "Got full almanac\n");
    if (ip->almanac_file)
        start_worker(ip, ALMANAC_SAVE);
}

void almanac_on_Ha(struct instance *ip)
{
    if (work_of(ip) == ALMANAC_LOADED) {
        for (int sent = 0; ip->almanac_n < ALMANAC_PAGES && sent < ALMANAC_UPLOAD_PER_HA; sent++) {
            // Identifier and payload; the checksum and line end are made anew.
            m12_sendmsg(ip, ip->almanac_ptr + 2, ALMANAC_PAGE_LEN - 5);
            ip->almanac_ptr += ALMANAC_PAGE_LEN;
            ip->almanac_n++;
        }
        if (ip->almanac_n < ALMANAC_PAGES)
            return;
        drop_buffer(ip);
        publish(ip, ALMANAC_DONE);
    }
    if (work_of(ip) == ALMANAC_DONE) {
        almanac_join(ip);
        const unsigned char gj[2] = {'G', 'j'};
        m12_sendmsg(ip, gj, sizeof gj);
    }
}

void almanac_join(struct instance *ip)
{
    if (work_of(ip) == ALMANAC_COLLECT)
        return;
    pthread_join(ip->almanac_thread, nullptr);
    free(ip->almanac_job);
    ip->almanac_job = nullptr;
    publish(ip, ALMANAC_COLLECT);
}

int m12_almanac(evContext, FILE *f, void *priv, char **tok, int flag)
{
    auto *ip = static_cast<struct instance *>(priv);
    if (!tok || !tok[0] || (flag & CFG_HELP)) {
        ConfigHelp(f, "m12 $instance almanac $filename");
        return 0;
    }
    if (flag & CFG_SHOW) {
        if (ip->almanac_file)
            fprintf(f, "almanac cache file: %s\n", ip->almanac_file);
        else
            fprintf(f, "no almanac cache file\n");
        return 0;
    }
    if (flag & CFG_NEGATE) {
        free(ip->almanac_file);
        ip->almanac_file = nullptr;
        return 0;
    }
    char *path = strdup(tok[0]);
    if (!path)
        return ENOMEM;
    free(ip->almanac_file);
    ip->almanac_file = path;
    return 0;
}

} // namespace oncore_m12
