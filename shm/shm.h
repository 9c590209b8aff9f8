// The shm module: the NTP shared-memory segments of gpsd and other tools as
// time sources.  The instance record, the instance list, the log handle
// and the module's functions, grouped by the file that defines them.
#ifndef HORLO_SHM_H
#define HORLO_SHM_H

#include <sys/types.h>

#include "horlo.h"
#include "segment.h"

namespace shm {

constexpr double UPDATE_RATE = 1.0;
constexpr double LOS_TIMEOUT = 10.0;

struct instance {
    instance *next;
    unsigned long unit;
    struct source *sid;
    evTimerID tid;
    int key;
    int mode;               // 1: check the writer's count on every read
    double offset;          // the reference's own lateness, subtracted
    bool fraction;          // the segment numbers no seconds (a bare PPS)
    bool trust_any_writer;  // the operator accepts a segment others can write
    int shmid;              // -1: not attached
    volatile shmTime *seg;
    struct timespec last;   // clock stamp of the last sample
    bool absent_said;       // "not present" said for this episode
    bool refused_said;      // a refusal said for this episode
    bool unsynced_said;     // "not synchronised" said for this episode
    unsigned long samples, torn, bad;
};

// ---- shm.cpp: initialisation, commands, instances ----
extern struct logh *lshm;
extern "C" const char *shm_init(evContext ctx);
extern "C" void shm_fini(evContext ctx);

// ---- attach.cpp: finding, checking and attaching a segment ----
// Attaches the instance's segment if it is there and may be trusted; says
// why not, once an episode.  True when attached.
bool shm_attach(instance *ip);
void shm_detach(instance *ip);
// Whether the attached segment is still the one to read (not removed, its
// access unchanged); detaches it otherwise.
bool shm_still_good(instance *ip);

// ---- poll.cpp: the once-a-second read ----
void shm_poll(evContext ctx, void *uap, struct timespec due, struct timespec inter);

} // namespace shm

#endif
