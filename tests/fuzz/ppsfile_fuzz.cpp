// The pulse simulation file: arbitrary lines through the line parser, and
// through the pickup of a pulse input that replays them, with one or both
// flanks and either flank as the epoch.  The first byte chooses the device
// and the epoch; the rest is the file.
#include "fuzzenv.h"
#include "internal.h"
#include "ppsline.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

evContext ctx;
struct ppsdev *devices[2]; // one flank, both flanks

// Lines as the pickup reads them: every newline ends one, and text after
// the last newline is one more.  Picking up past them would meet the end
// of the file, which ends the daemon.
size_t count_lines(const uint8_t *data, size_t size)
{
    size_t n = static_cast<size_t>(std::count(data, data + size, '\n'));
    return size > 0 && data[size - 1] != '\n' ? n + 1 : n;
}

void parse_each_line(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        pps_info_t info;
        if (pps_sim_line_parse(line.c_str(), &info)) {
            if (info.assert_timestamp.tv_nsec < 0 || info.assert_timestamp.tv_nsec >= 1000000000L ||
                info.clear_timestamp.tv_nsec < 0 || info.clear_timestamp.tv_nsec >= 1000000000L)
                __builtin_trap();
        }
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
}

// The daemon as it starts, fresh for every input (the same start and
// finish as the daemon's own), so that a finding reproduces from one input.
void start()
{
    init_subsystems(ctx, fuzz_env_settings());
    for (int flanks = 1; flanks <= 2; flanks++)
        if (PpsCreate(&devices[flanks - 1], flanks) != 0)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ctx = fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    start();
    const int flanks = (data[0] & 1) + 1;
    const char *epoch = (data[0] & 2) ? "clear" : "assert";
    data++, size--;
    parse_each_line(data, size);

    const char *path = fuzz_env_file("pulses", data, size);
    char *tok[] = {const_cast<char *>("device"), const_cast<char *>(FUZZ_PPS_PATH),
                   const_cast<char *>("simulate"), const_cast<char *>(path),
                   const_cast<char *>(epoch), nullptr};
    struct ppsdev **pp = &devices[flanks - 1];
    if (PpsConfig(ctx, fuzz_env_sink(), pp, tok, 0) != 0 || !(*pp)->simulate)
        __builtin_trap();
    struct ts ts[2];
    for (size_t i = count_lines(data, size); i > 0; i--) {
        int r = PpsPickup(pp, ts, flanks);
        if (r != -1 && r != 0 && r != flanks)
            __builtin_trap();
    }
    for (struct ppsdev *&d : devices)
        PpsRelease(&d);
    fini_subsystems(ctx);
    return 0;
}
