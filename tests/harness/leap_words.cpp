/*
 * Keeps one entry per source in a list that both wrappers and the lookup share; each wrapper
 * updates it before calling the real function.
 */
#include "leap_words.h"

#include "eventlib.h"

#include <vector>

extern "C" {
void __real_SourceLeap(struct source *sid, int leap, time_t end);
void __real_fini_leap(evContext ctx);
void __wrap_SourceLeap(struct source *sid, int leap, time_t end);
void __wrap_fini_leap(evContext ctx);
}

namespace {

struct word {
    // Only compared as an address, never dereferenced here.
    const struct source *src;
    int leap;
    time_t end;
};

std::vector<word> words;

} // namespace

extern "C" void __wrap_SourceLeap(struct source *sid, int leap, time_t end)
{
    bool known = false;
    for (word &w : words)
        if (w.src == sid) {
            // Overwriting keeps one entry per source: leap 1, then 0, leaves just 0.
            w = {sid, leap, end};
            known = true;
        }
    if (!known)
        words.push_back({sid, leap, end});
    __real_SourceLeap(sid, leap, end);
}

extern "C" void __wrap_fini_leap(evContext ctx)
{
    words.clear();
    words.shrink_to_fit();
    __real_fini_leap(ctx);
}

namespace harness {

int leap_word(const struct source *src, time_t *end)
{
    for (const word &w : words)
        if (w.src == src) {
            *end = w.end;
            return w.leap;
        }
    // *end stays untouched here.
    return LEAP_UNHEARD;
}

} // namespace harness
