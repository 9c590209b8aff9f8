// What the modules of a unit-test program told the daemon about the next
// leap second.  The unit tests link with -Wl,--wrap=SourceLeap and
// -Wl,--wrap=fini_leap: every SourceLeap call of the built-in code passes
// here on its way to the daemon's own, and fini_leap forgets the words as
// the daemon's does.
#ifndef HORLO_TEST_LEAP_WORDS_H
#define HORLO_TEST_LEAP_WORDS_H

#include <time.h>

struct source;

namespace harness {

// No word heard from the source since the last fini_leap.
constexpr int LEAP_UNHEARD = 99;

// The latest word of src (-1, 0 or 1) with its end, or LEAP_UNHEARD.
int leap_word(const struct source *src, time_t *end);

} // namespace harness

#endif
