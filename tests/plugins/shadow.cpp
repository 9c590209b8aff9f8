// Defines functions under names that horlod defines too, as a plug-in copy
// of a built-in module does.  Its own calls must reach its own definitions:
// TsNormalize is hidden like all of a plug-in's code, TsNTPNow is even
// exported like an initialisation symbol.
#include "horlo.h"

extern "C" HORLO_EXPORT uint64_t TsNTPNow(void) { return 0x5eedULL; }

extern "C" void TsNormalize(struct ts *t) { t->fmt = 77; }

namespace {

const char *whose(bool own) { return own ? "own" : "daemon's"; }

int shadow_cmd(evContext, FILE *f, void *, char **, int)
{
    struct ts t {};
    t.fmt = TS_TIMESPEC;
    t.ts.ts.sec = 1;
    TsNormalize(&t);
    fprintf(f, "TsNTPNow %s, TsNormalize %s\n", whose(TsNTPNow() == 0x5eedULL),
            whose(t.fmt == 77));
    return 0;
}

} // namespace

extern "C" HORLO_EXPORT const char *shadow_init(evContext)
{
    ConfigAdd(nullptr, "shadow", shadow_cmd, "own copies of daemon functions");
    return HORLO_MAGIC;
}
