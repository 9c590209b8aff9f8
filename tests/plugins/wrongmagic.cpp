// Built against another interface version: registers its command, then
// returns a magic the daemon does not know.
#include "horlo.h"

namespace {

int wrong_cmd(evContext, FILE *f, void *, char **, int)
{
    fprintf(f, "wrong plug-in still here\n");
    return 0;
}

} // namespace

extern "C" HORLO_EXPORT const char *init(evContext)
{
    ConfigAdd(nullptr, "wrong", wrong_cmd, "plug-in of another interface");
    return "00000000000000000000000000000000";
}
