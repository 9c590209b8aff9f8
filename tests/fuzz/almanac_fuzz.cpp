// The almanac cache file of an Oncore M12: an arbitrary file loaded by the
// worker thread when the receiver asks for an almanac (a Cb page 0/0), then
// uploaded page by page on the following Ha messages until the Gj that
// ends the upload.
#include "fuzzenv.h"
#include "internal.h"
#include "../../oncore_m12/oncore_m12.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

using namespace oncore_m12;

namespace {

evContext ctx;
struct instance *ip;
// Enough Ha messages for every page and the closing Gj.
constexpr int UPLOAD_ROUNDS = ALMANAC_PAGES / ALMANAC_UPLOAD_PER_HA + 2;

// The receiver's request for an almanac, as the framer leaves it in the buffer.
void request_almanac()
{
    memset(ip->serial_buf, 0, ALMANAC_PAGE_LEN);
    memcpy(ip->serial_buf, "@@Cb", 4);
    ip->serial_idx = ALMANAC_PAGE_LEN;
    handle_Cb(ctx, ip, oncore_lookup(ip->serial_buf + 2));
    ip->serial_idx = 0;
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    ip = m12_instance(ctx, 0, 1);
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
    free(ip->almanac_file);
    ip->almanac_file = strdup(fuzz_env_file("almanac.bin", data, size));
    ip->almanac_work.store(ALMANAC_COLLECT);
    request_almanac();
    // The worker thread publishes its result; the loop joins it at the end
    // of the upload.
    while (ip->almanac_work.load() == ALMANAC_LOAD)
        sched_yield();
    for (int i = 0; i < UPLOAD_ROUNDS; i++)
        almanac_on_Ha(ip);
    // Whatever the file held, the cycle is over and nothing is kept.
    if (ip->almanac_work.load() != ALMANAC_COLLECT || ip->almanac)
        __builtin_trap();
    fini_subsystems(ctx);
    return 0;
}
