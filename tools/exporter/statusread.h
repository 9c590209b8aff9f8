// A snapshot of a horlod status file for readers outside the daemon: every
// chunk the exporter knows, copied out of the file with positioned reads.
//
// Nothing is mapped, so a file that shrinks while it is read ends the walk
// instead of faulting; every length comes from the file and is checked
// against what is left of it; a record the daemon is rewriting is read
// again until two reads agree.
#ifndef HORLO_STATUSREAD_H
#define HORLO_STATUSREAD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "shmem.h"
#include "source.h"

// One source record and its counters (if the file had them).
struct status_source {
    struct source rec;
    bool have_stat = false;
    struct horlo_srcstat stat = {};
};

struct status_snapshot {
    bool have_id = false;
    struct horlo_id id = {};
    bool have_ntp = false;
    struct horlo_shmem ntp = {};
    bool have_sys = false;
    struct horlo_sysstat sys = {};
    std::vector<status_source> sources;   // file order, deleted ones left out
    bool have_ntpstat = false;
    struct horlo_ntpstat ntpstat = {};    // summed over the module copies
    std::vector<std::string> problems;    // where the walk stopped early, and why
};

// Chunks walked at most, and the largest file looked at.
constexpr size_t STATUS_MAX_CHUNKS = 100000;
constexpr uint64_t STATUS_MAX_BYTES = 1ULL << 30;

// Reads the status file at `path`.  False, with `error` set, when it cannot
// be opened or is not a regular file; a damaged file gives what could be
// read, with the reasons in `problems`.
bool status_read(const std::string &path, status_snapshot &snap, std::string &error);

// The same from an open descriptor (read from, never written).
void status_read_fd(int fd, status_snapshot &snap);

#endif
