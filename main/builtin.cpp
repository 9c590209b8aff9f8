// The modules linked into horlod: started after every subsystem they use
// and finished before them, each through its own header.
#include "internal.h"
#include "../dcf77/dcf77.h"
#include "../nmea/nmea.h"
#include "../ntpv4/ntpv4.h"
#include "../oncore_m12/oncore_m12.h"
#include "../pps/pps.h"
#include "../shm/shm.h"

extern "C" void init_builtin_modules(evContext ctx)
{
    // The magic they return is the daemon's own.
    oncore_m12_init(ctx);
    dcf77_init(ctx);
    ntpv4_init(ctx);
    nmea_init(ctx);
    shm_init(ctx);
    pps_init(ctx);
}

extern "C" void fini_builtin_modules(evContext ctx)
{
    pps::pps_fini(ctx);
    shm::shm_fini(ctx);
    nmea::nmea_fini(ctx);
    ntpv4::ntpv4_fini(ctx);
    dcf77mod::dcf77_fini(ctx);
    oncore_m12::oncore_m12_fini(ctx);
}
