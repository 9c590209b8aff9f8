// The DCF77 timegram decoder with arbitrary bit streams: every input byte
// is the class of one second -- a zero bit, a one bit or no pulse -- handed
// on second by second as the pulse filter hands them on, through the
// search for the minute mark, the decoding and the tracking.  Only after
// the decoder restarted may the next second be any second, as after a
// restart in the daemon.
#include "fuzzenv.h"
#include "internal.h"
#include "../../dcf77/dcf77.h"

#include <stdlib.h>

using namespace dcf77mod;

namespace {

evContext ctx;
struct dcf77 *ip;
constexpr int CLASSES[4] = {-1, +1, 0, -1};

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    ip = dcf77_instance(ctx, 0, 1);
    if (!ip)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ctx = fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    dcf77_change_state(ip, DCF_INIT);
    int sec = 0;
    for (size_t i = 0; i < size; i++) {
        if (ip->lasti == -1)
            sec = (data[i] >> 2) % DCF77_SLOTS;
        dcf77_addpulse(ctx, ip, sec, CLASSES[data[i] & 3]);
        sec = (sec + 1) % DCF77_SLOTS;
    }
    fini_subsystems(ctx);
    return 0;
}
