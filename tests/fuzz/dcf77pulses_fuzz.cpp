// The DCF77 pulse filter with arbitrary edge times: second after second of
// simulated time the pulse input reports a pulse whose leading edge lies
// anywhere near the second and whose trailing edge lies anywhere after (or
// before) it, or reports nothing new; the sampling timer picks the edges up,
// classifies the width, checks the spacing and feeds the decoder.
#include "fuzzenv.h"
#include "internal.h"
#include "../../dcf77/dcf77.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <vector>

namespace {

evContext ctx;
pps_info_t pulse;
constexpr long NS = 1000000000L;

struct timespec plus_ns(struct timespec t, long long ns)
{
    return evAddTime(t, evConsTime(static_cast<time_t>(ns / NS), static_cast<long>(ns % NS)));
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    fuzz_env_command(ctx, {"dcf77", "0", "pps", "device", FUZZ_PPS_PATH});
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
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        const int what = in.ConsumeIntegralInRange(0, 3);
        const long long lead = in.ConsumeIntegralInRange<long long>(-NS, NS);
        const long long width = in.ConsumeIntegralInRange<long long>(-NS / 4, 3 * NS / 2);
        if (what != 0) { // 0: nothing new this second
            struct timespec second = {evUTCTime().tv_sec, 0};
            pulse.assert_timestamp = plus_ns(second, lead);
            pulse.assert_sequence++;
            if (what != 1) { // 1: the trailing edge not yet seen
                pulse.clear_timestamp = plus_ns(pulse.assert_timestamp, width);
                pulse.clear_sequence++;
            }
            fuzz_platform_set_pulse(&pulse);
        }
        fuzz_env_run(ctx, 1.0);
    }
    fini_subsystems(ctx);
    return 0;
}
