// Found by the file name: horlo.something provides something_init.
#include "horlo.h"

namespace {

int something_cmd(evContext, FILE *f, void *, char **, int)
{
    fprintf(f, "something here\n");
    return 0;
}

} // namespace

extern "C" HORLO_EXPORT const char *something_init(evContext)
{
    ConfigAdd(nullptr, "something", something_cmd, "named after its file");
    return HORLO_MAGIC;
}
