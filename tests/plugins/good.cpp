// A well-behaved plug-in: one command, the daemon's interface functions, the
// right magic, and the once flag of a source module.
#include "horlo.h"

namespace {

int once;

int good_cmd(evContext, FILE *f, void *, char **tok, int flag)
{
    if (flag & CFG_HELP) {
        ConfigHelp(f, "good [word]");
        return 0;
    }
    Log(Ldebug, "good plug-in called");
    return Warn(f, 0, "good plug-in answers %s", tok[0] ? tok[0] : "-");
}

} // namespace

extern "C" HORLO_EXPORT const char *init(evContext)
{
    if (once++) {
        fprintf(stderr, "%s: good module already loaded\n", "horlod");
        return nullptr;
    }
    if (ConfigAdd(nullptr, "good", good_cmd, "test plug-in") < 0)
        return nullptr;
    return HORLO_MAGIC;
}
