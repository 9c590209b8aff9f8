// Attaching the segment.  The writer creates it; horlod only attaches.  A
// segment that users other than root (or horlod's own user) can write, or
// that such a user owns, would let that user steer the clock: it is used
// only when the operator said "trust-any-writer".
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "shm.h"

namespace shm {

namespace {

// Group and other write bits only: mode 0620 leaves 0020 and counts as writable by others, 0644
// leaves 0. The owner's own write bit is not looked at, as the owner is judged by uid.
constexpr unsigned WRITE_BY_OTHERS = 0022;

bool trusted_user(uid_t u) { return u == 0 || u == geteuid(); }

Access access_of(const struct shmid_ds &ds)
{
    Access a{};
    a.mode = ds.shm_perm.mode & 0777;
    a.uid = ds.shm_perm.uid;
    a.others_may_write = (a.mode & WRITE_BY_OTHERS) != 0;
    // The creator counts as well as the owner, because System V IPC lets either of them change the
    // segment's permissions later.
    a.foreign_owner = !trusted_user(ds.shm_perm.uid) || !trusted_user(ds.shm_perm.cuid);
    return a;
}

// Why a segment of this access may not be read, or null.
const char *refusal(const instance *ip, const Access &a)
{
    if (ip->trust_any_writer)
        return nullptr;
    // Ownership is tested first, so a segment that fails both tests is reported as foreign.
    if (a.foreign_owner)
        return "it belongs to another user";
    if (a.others_may_write)
        return "other users may write it";
    return nullptr;
}

} // namespace

bool shm_attach(instance *ip)
{
    // Without IPC_CREAT a missing segment is an error, not a new segment. Asking for the full size
    // makes shmget fail on a smaller one, so reads through seg stay inside it.
    int id = shmget(ip->key, sizeof(shmTime), 0);
    if (id < 0) {
        if (!ip->absent_said)
            LogErr(Lwarn, "shm_%lu: segment 0x%08x not available", ip->unit,
                   static_cast<unsigned>(ip->key));
        ip->absent_said = true;
        return false;
    }
    ip->absent_said = false;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        LogErr(Lwarn, "shm_%lu: segment 0x%08x", ip->unit, static_cast<unsigned>(ip->key));
        return false;
    }
    Access a = access_of(ds);
    // Judged before shmat, so a refused segment is never mapped. seg stays null and shm_poll tries
    // again a second later.
    if (const char *why = refusal(ip, a)) {
        if (!ip->refused_said)
            Log(Lwarn,
                "shm_%lu: segment 0x%08x refused: %s (mode %03o, uid %u); "
                "\"shm %lu trust-any-writer\" accepts it",
                ip->unit, static_cast<unsigned>(ip->key), why, a.mode,
                static_cast<unsigned>(a.uid), ip->unit);
        ip->refused_said = true;
        return false;
    }
    if (ip->trust_any_writer && (a.foreign_owner || a.others_may_write))
        Log(Lwarn, "shm_%lu: segment 0x%08x may be written by other users (mode %03o, uid %u): "
                   "they can steer the clock",
            ip->unit, static_cast<unsigned>(ip->key), a.mode, static_cast<unsigned>(a.uid));
    ip->refused_said = false;
    // Flags 0 map it for writing too, which read_segment needs to clear valid. Failure is reported
    // as -1, not null.
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        LogErr(Lwarn, "shm_%lu: shmat(0x%08x)", ip->unit, static_cast<unsigned>(ip->key));
        return false;
    }
    ip->shmid = id;
    ip->seg = static_cast<volatile shmTime *>(p);
    Log(Linfo, "shm_%lu: reading segment 0x%08x", ip->unit, static_cast<unsigned>(ip->key));
    return true;
}

void shm_detach(instance *ip)
{
    // With nothing attached this only resets the fields, so callers need not check first.
    if (ip->seg)
        shmdt(const_cast<shmTime *>(ip->seg));
    ip->seg = nullptr;
    ip->shmid = -1;
}

bool shm_still_good(instance *ip)
{
    struct shmid_ds ds;
    // A removed segment lives on while a process is attached, so without the SHM_DEST test horlod
    // would keep reading the old one after a writer made a new one under the same key. ds is read
    // only once shmctl has filled it.
    bool good = shmctl(ip->shmid, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST) &&
                !refusal(ip, access_of(ds));
    if (!good) {
        Log(Lwarn, "shm_%lu: segment 0x%08x removed or changed, detached", ip->unit,
            static_cast<unsigned>(ip->key));
        shm_detach(ip);
    }
    return good;
}

} // namespace shm
