// Text from status files and traces is shown by other programs (Prometheus,
// a browser): these helpers keep it well-formed UTF-8.
#ifndef HORLO_TOOLS_UTF8_H
#define HORLO_TOOLS_UTF8_H

#include <stddef.h>

#include <string>

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are no UTF-8: stray or overlong forms, surrogates, code
// points beyond U+10FFFF, a sequence cut short.
inline size_t utf8_length(const std::string &s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        const unsigned x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF))
            return 0;
    }
    return n;
}

// The replacement character for bytes that are no UTF-8.
constexpr const char *UTF8_REPLACEMENT = "\xEF\xBF\xBD";

#endif
