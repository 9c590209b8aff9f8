// The simulated platform table.
#include "simplatform.h"

#include "simclock.h"
#include "simpps.h"
#include "simserial.h"

// The entries are matched by position, so their order must follow the members of platform_ops:
// clock, then PPS, then serial.
const struct platform_ops sim_platform = {
    simclock_gettime,
    simclock_settime,
    simclock_adjtime,
    simpps_open,
    simpps_close,
    simpps_create,
    simpps_destroy,
    simpps_getcap,
    simpps_getparams,
    simpps_setparams,
    simpps_fetch,
    simserial_open,
    simserial_read,
    simserial_write,
    simserial_close,
};
