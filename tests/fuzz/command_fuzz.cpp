// Arbitrary bytes on a command source: the line reader (chunks, carried-over
// lines, NUL bytes, comments, the trailing "?"), the dispatcher and, with the
// keywords of command.dict, every top-level command and its sub-commands.
// After the input the loop runs a little, so that files attached with "file",
// lookups and the timers the commands armed take their turn.
#include "fuzzenv.h"
#include "config_source.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace {

evContext ctx;
constexpr size_t MAX_CHUNK = 1024;
constexpr int INTERACTIVE = 1;

// Writes the input in chunks of one size, so that lines straddle reads at
// places that differ from input to input; false once the source ended.
bool feed(struct cfgsrc *src, int wfd, const uint8_t *data, size_t size)
{
    const size_t chunk = 1 + size % MAX_CHUNK;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = std::min(chunk, size - off);
        if (write(wfd, data + off, n) != static_cast<ssize_t>(n))
            abort();
        if (!config_source_ready(src))
            return false;
    }
    return true;
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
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
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0)
        abort();
    struct cfgsrc *src = config_source_attach(ctx, fuzz_env_sink(), nullptr, p[0], INTERACTIVE, 0);
    if (!src)
        abort();
    bool alive = feed(src, p[1], data, size);
    close(p[1]);
    // End of input ends the source and closes its descriptor.
    if (alive && config_source_ready(src))
        abort();
    fuzz_env_run(ctx, 3.0);
    fini_subsystems(ctx);
    return 0;
}
