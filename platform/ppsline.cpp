#include "ppsline.h"

#include "eventlib.h"

#include <ctype.h>
#include <limits.h>

namespace {

constexpr unsigned long NSEC_LIMIT = NS_PER_SEC - 1;

void skip_blanks(const char *&p)
{
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
}

// A whole number in [0, max], with an optional '+' as scanf takes it; a sign
// of minus or a value beyond max makes the line a format error (scanf would
// wrap -5 to 4294967291 and clamp what overflows).
bool number(const char *&p, unsigned long max, unsigned long *v)
{
    skip_blanks(p);
    if (*p == '+')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    unsigned long n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (n > (max - d) / 10)
            return false;
        n = n * 10 + d;
    }
    *v = n;
    return true;
}

// "seconds .nanoseconds sequence" of one flank.
bool flank(const char *&p, struct timespec *t, pps_seq_t *seq)
{
    unsigned long sec, nsec, sq;
    if (!number(p, UINT_MAX, &sec))
        return false;
    skip_blanks(p);
    if (*p++ != '.')
        return false;
    if (!number(p, NSEC_LIMIT, &nsec) || !number(p, UINT_MAX, &sq))
        return false;
    t->tv_sec = static_cast<time_t>(sec);
    t->tv_nsec = static_cast<long>(nsec);
    *seq = sq;
    return true;
}

} // namespace

extern "C" int pps_sim_line_parse(const char *line, pps_info_t *info)
{
    pps_info_t parsed{};
    const char *p = line;
    if (!flank(p, &parsed.assert_timestamp, &parsed.assert_sequence) ||
        !flank(p, &parsed.clear_timestamp, &parsed.clear_sequence))
        return 0;
    *info = parsed;
    return 1;
}
