// Rate limits for warnings that outside input can trigger: a burst of lines
// per second, then quiet with a count, and one summary line a minute.
#include "internal.h"

#include <err.h>
#include <errno.h>

namespace {

bool handle_quiet(struct logh *h) { return h && !LogActive(h); }

void write_summary(struct lograte *r, struct logh *h)
{
    if (h)
        Log(h, "%u more %s suppressed", r->suppressed, r->what);
    else
        warnx("%u more %s suppressed", r->suppressed, r->what);
    r->suppressed = 0;
}

} // namespace

extern "C" int LogRate(struct lograte *r, struct logh *h)
{
    if (!r || handle_quiet(h))
        return 0;
    int saved = errno;
    long long now = evNowTime().tv_sec;
    if (r->suppressed > 0 && now >= r->summary_at) {
        write_summary(r, h);
        r->second = now;
        r->lines = 0;
    }
    int pass = 0;
    if (r->suppressed > 0) {
        r->suppressed++; // quiet until the summary is due
    } else {
        if (now != r->second) {
            r->second = now;
            r->lines = 0;
        }
        if (r->lines < LOGRATE_BURST) {
            r->lines++;
            pass = 1;
        } else {
            r->suppressed = 1;
            r->summary_at = now + LOGRATE_QUIET;
        }
    }
    errno = saved;
    return pass;
}
