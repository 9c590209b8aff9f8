// The pps module: a bare pulse-per-second input whose whole seconds come
// from another source.  The instance record, the log handle and the
// module's functions, grouped by the file that defines them.
#ifndef HORLO_PPS_H
#define HORLO_PPS_H

#include <string>

#include "horlo.h"

namespace pps {

constexpr double UPDATE_RATE = 1.0;
constexpr double LOS_TIMEOUT = 10.0;
// The numbering source must put the pulse this close to a whole second.
constexpr double LOCK_WINDOW = 0.4;

struct instance {
    instance *next;
    unsigned long unit;
    struct source *sid;
    struct ppsdev *pps;
    evTimerID tid;
    std::string lock;       // name of the source that numbers the seconds
    bool numbered;          // the last pulse had its second from `lock`
    unsigned long pulses, full, fraction_only;
};

// ---- pps.cpp: initialisation, commands, instances ----
extern struct logh *lpps;
extern "C" const char *pps_init(evContext ctx);
extern "C" void pps_fini(evContext ctx);

// ---- pulse.cpp: a pulse and the second it marks ----
// What a pulse at system time `pulse` reports: against a numbering source
// whose last sample says the system clock is `src_delta` seconds ahead,
// the whole second it marks (true: `*delta` the offset of the system
// clock from it); without one, or one that does not put the pulse within
// LOCK_WINDOW of a second, only the phase (false: `*delta` in [-0.5, 0.5)).
// The pulse is given by the nanoseconds of its system time (the whole
// seconds do not matter: a second is numbered relative to them).
bool pulse_delta(long pulse_nsec, const double *src_delta, double *delta);
// The registered source of that name that may number seconds now: full
// UTC, not lost; or null.
const struct source *numbering_source(const std::string &name);
void pps_poll(evContext ctx, void *uap, struct timespec due, struct timespec inter);

} // namespace pps

#endif
