// shmview on arbitrary files: the input is a status file, read once, then
// again under the same name (unchanged: nothing to print) and once more
// under a second name.
#include "fuzzenv.h"

#include <stdint.h>

int shmview_main(int argc, char **argv);

namespace {
evContext ctx; // unused: shmview has no loop, but the environment comes with one
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ctx = fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *a = fuzz_env_file("a.shmem", data, size);
    const char *b = fuzz_env_file("b.shmem", data, size);
    char *argv[] = {const_cast<char *>("shmview"), const_cast<char *>(a), const_cast<char *>(a),
                    const_cast<char *>(b), nullptr};
    shmview_main(4, argv);
    return 0;
}
