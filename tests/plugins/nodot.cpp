// A file name without a dot: nodot provides nodot_init.
#include "horlo.h"

namespace {

int nodot_cmd(evContext, FILE *f, void *, char **, int)
{
    fprintf(f, "nodot here\n");
    return 0;
}

} // namespace

extern "C" HORLO_EXPORT const char *nodot_init(evContext)
{
    ConfigAdd(nullptr, "nodot", nodot_cmd, "file name without a dot");
    return HORLO_MAGIC;
}
