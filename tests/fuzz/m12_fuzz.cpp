// The byte stream of an Oncore M12 serial line through the framer and every
// message handler: the input sets the receiver state the stream meets and
// the pulse the PPS input reports, then arrives in chunks of its own sizes,
// with the clock moving on between them so that the watchdogs run.  The
// almanac cache is off (almanac_fuzz.cpp reads cache files); the pages of
// an almanac are still collected.
#include "fuzzenv.h"
#include "internal.h"
#include "../../oncore_m12/oncore_m12.h"

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

using namespace oncore_m12;

namespace {

evContext ctx;
struct instance *ip;
int line[2]; // the serial line: the target writes, the module reads

// Hands what waits on the line to the module, as often as its buffer asks.
void drain()
{
    int waiting = 0;
    while (ioctl(line[0], FIONREAD, &waiting) == 0 && waiting > 0)
        serial_input(ctx, ip, line[0], EV_READ);
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    fuzz_env_command(ctx, {"m12", "0", "pps", "device", FUZZ_PPS_PATH});
    fuzz_env_command(ctx, {"no", "m12", "0", "almanac", "off"});
    ip = m12_instance(ctx, 0, 0);
    if (!ip)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ctx = fuzz_env_init();
    if (pipe2(line, O_NONBLOCK | O_CLOEXEC) < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    FuzzedDataProvider in(data, size);
    ip->serial_idx = 0;
    oncore_state(ctx, ip, static_cast<enum oncore_state>(in.ConsumeIntegralInRange(0, 13)));
    pps_info_t pulse{};
    pulse.assert_sequence = in.ConsumeIntegral<uint32_t>();
    pulse.assert_timestamp.tv_sec = in.ConsumeIntegral<int32_t>();
    pulse.assert_timestamp.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
    fuzz_platform_set_pulse(&pulse);

    while (in.remaining_bytes() > 0) {
        const double pause = in.ConsumeIntegralInRange(0, 40) * 0.1;
        std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 256));
        if (write(line[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            abort();
        drain();
        fuzz_env_run(ctx, pause);
    }
    fini_subsystems(ctx);
    return 0;
}
