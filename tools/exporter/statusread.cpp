/*
 * Copies the known records of a status file into a snapshot. status_read() opens the path and
 * accepts only regular files, then status_read_fd() walks the chunks by the lengths in their
 * headers. Payloads of known tags go through take(), which checks the room and fetches them with
 * read_stable(). Source counters are collected on the side and joined to their sources after the
 * walk, so the order of the chunks does not matter.
 */
#include "statusread.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace {

// Attempts at a consistent copy of a record that is being rewritten.
constexpr int STABLE_TRIES = 4;

// Reads `len` bytes at `pos`; false when the file ends before them.
bool read_at(int fd, uint64_t pos, void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        // pread may return fewer bytes than asked for, hence the loop. It leaves the descriptor's
        // own offset alone. A result of 0 is the end of the file and counts as failure, like an
        // error.
        ssize_t r = pread(fd, p + done, len - done, static_cast<off_t>(pos + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// A copy of the record that two reads in a row agree on, or the last read
// when the writer kept changing it.
bool read_stable(int fd, uint64_t pos, void *buf, size_t len)
{
    std::vector<unsigned char> again(len);
    if (!read_at(fd, pos, buf, len))
        return false;
    // One read is done already, so at most three more follow. `buf` always takes over the newest
    // copy, and the next read is compared with that one.
    for (int i = 1; i < STABLE_TRIES; i++) {
        if (!read_at(fd, pos, again.data(), len))
            return false;
        if (std::memcmp(again.data(), buf, len) == 0)
            return true;
        std::memcpy(buf, again.data(), len);
    }
    return true;
}

// Adds one chunk to the running sums, which start at zero because the snapshot is reset before the
// walk. A counter added to the record has to be added here too, or it stays 0.
void add_ntpstat(struct horlo_ntpstat &sum, const struct horlo_ntpstat &c)
{
    sum.received += c.received;
    sum.requests += c.requests;
    sum.replies += c.replies;
    sum.samples += c.samples;
    sum.drop_short += c.drop_short;
    sum.drop_bad_port += c.drop_bad_port;
    sum.drop_table_full += c.drop_table_full;
    sum.drop_mode += c.drop_mode;
    sum.drop_unsynchronised += c.drop_unsynchronised;
    sum.drop_unmatched += c.drop_unmatched;
    sum.drop_unfollowable += c.drop_unfollowable;
    sum.kisses += c.kisses;
    sum.send_errors += c.send_errors;
    sum.partners += c.partners;
    sum.clients += c.clients;
}

// For example "identity at 96". take() passes the offset of the payload, the walk that of the
// chunk header.
std::string at(const char *what, uint64_t pos) { return std::string(what) + " at " + std::to_string(pos); }

// The payload of one chunk of a tag the snapshot keeps.  A chunk shorter
// than its record is skipped; a longer one (a later writer) gives its start.
template <typename T>
bool take(int fd, uint64_t payload, uint64_t room, bool clipped, T &out, status_snapshot &snap,
          const char *what)
{
    // `room` is already cut to what the file holds, so `clipped` is needed to tell a short file
    // from a short chunk. `out` is not touched on this path.
    if (room < sizeof(T)) {
        snap.problems.push_back(at(what, payload) +
                                (clipped ? ": file ends inside the record" : ": chunk too short"));
        return false;
    }
    // Can still fail after the room check, when the file shrinks during the walk.
    if (!read_stable(fd, payload, &out, sizeof(T))) {
        snap.problems.push_back(at(what, payload) + ": file ends inside the record");
        return false;
    }
    return true;
}

} // namespace

void status_read_fd(int fd, status_snapshot &snap)
{
    snap = status_snapshot{};
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Anything beyond the cap is treated as if the file ended there, so a chunk crossing it counts
    // as clipped.
    if (size > STATUS_MAX_BYTES)
        size = STATUS_MAX_BYTES;
    std::map<uint32_t, struct horlo_srcstat> stats;
    uint64_t pos = 0;
    for (size_t n = 0; pos < size; n++) {
        if (n == STATUS_MAX_CHUNKS) {
            snap.problems.push_back(at("too many chunks", pos));
            break;
        }
        struct shmem_hdr hdr;
        if (size - pos < sizeof hdr || !read_at(fd, pos, &hdr, sizeof hdr)) {
            snap.problems.push_back(at("truncated chunk header", pos));
            break;
        }
        // Tested before the minimum length, because zero is the regular end and must not be
        // reported as a problem.
        if (hdr.length == 0)
            break; // the zero fill after the last chunk
        // Rules out an underflow in `room` below and makes sure that `pos` advances with every
        // chunk.
        if (hdr.length < sizeof hdr) {
            snap.problems.push_back(at("chunk length shorter than its header", pos));
            break;
        }
        const uint64_t payload = pos + sizeof hdr;
        uint64_t room = hdr.length - sizeof hdr;
        // Subtracting cannot wrap, since the header was found to fit and so payload <= size. With
        // size 1000 and payload 960, a room of 100 is clipped to 40.
        const bool clipped = room > size - payload;
        if (clipped)
            room = size - payload; // the file ends inside this chunk
        switch (hdr.tag) {
        case SHMEM_TAG_ID:
            // The flag follows the latest chunk of its tag: a repeated one replaces the record,
            // and if it cannot be taken the flag goes back to false.
            snap.have_id = take(fd, payload, room, clipped, snap.id, snap, "identity");
            break;
        case SHMEM_TAG_NTP:
            snap.have_ntp = take(fd, payload, room, clipped, snap.ntp, snap, "system variables");
            break;
        case SHMEM_TAG_SYS:
            snap.have_sys = take(fd, payload, room, clipped, snap.sys, snap, "clock discipline");
            break;
        case SHMEM_TAG_SRC: {
            status_source s;
            // The flags may be looked at only after take() succeeded; before that the record has
            // not been filled.
            if (take(fd, payload, room, clipped, s.rec, snap, "source record") &&
                !(s.rec.flags & SRC_F_DELETED))
                snap.sources.push_back(s);
            break;
        }
        case SHMEM_TAG_SRCS: {
            struct horlo_srcstat c;
            // Keyed by idx; of two chunks with the same idx the later one counts.
            if (take(fd, payload, room, clipped, c, snap, "source counters"))
                stats[c.idx] = c;
            break;
        }
        case SHMEM_TAG_NTPS: {
            struct horlo_ntpstat c;
            if (take(fd, payload, room, clipped, c, snap, "NTP counters")) {
                add_ntpstat(snap.ntpstat, c);
                snap.have_ntpstat = true;
            }
            break;
        }
        // Unknown tags are stepped over by their length, so new chunk types do not end the walk.
        default:
            break;
        }
        // Checked after the switch, so a record that is complete within a cut chunk is still kept.
        if (clipped) {
            snap.problems.push_back(at("chunk runs past the end of the file", pos));
            break;
        }
        pos += hdr.length;
    }
    // Sources without a matching counter chunk keep have_stat false.
    for (status_source &s : snap.sources) {
        auto it = stats.find(s.rec.idx);
        if (it != stats.end()) {
            s.have_stat = true;
            s.stat = it->second;
        }
    }
}

bool status_read(const std::string &path, status_snapshot &snap, std::string &error)
{
    snap = status_snapshot{};
    // Never block in open on a FIFO; read only regular files.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // Checks the opened descriptor and not the path, so the file tested is the file read. A
    // directory, which opens without error for reading, is turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        close(fd);
        return false;
    }
    status_read_fd(fd, snap);
    close(fd);
    return true;
}
