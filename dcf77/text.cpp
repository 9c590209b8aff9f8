// Log texts built piece by piece in fixed buffers: the reason codes of the
// bit-allocation check and the elimination list of the search.  A text that
// outgrows its buffer is cut, and its end says so.
#include "dcf77.h"

#include <stdarg.h>
#include <string.h>

namespace dcf77mod {

void dcf77_textf(char *buf, size_t size, const char *fmt, ...)
{
    constexpr size_t mark = sizeof TEXT_CUT - 1;
    if (size <= mark)
        return;
    size_t len = strnlen(buf, size);
    if (len + 1 >= size) {
        // Full: whatever comes now is lost, so the end says so.
        memcpy(buf + size - 1 - mark, TEXT_CUT, mark + 1);
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[len] = '\0';
        return;
    }
    if (static_cast<size_t>(n) >= size - len)
        memcpy(buf + size - 1 - mark, TEXT_CUT, mark + 1);
}

} // namespace dcf77mod
