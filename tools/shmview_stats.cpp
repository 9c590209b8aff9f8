// The statistics of one source's timeline: mean of the record's own sum,
// median and standard deviation of the valid slots.
#include "shmview.h"

#include <cmath>
#include <cstdlib>

namespace {

int compare_doubles(const void *a, const void *b)
{
    const double x = *static_cast<const double *>(a);
    const double y = *static_cast<const double *>(b);
    if (x > y)
        return 1;
    if (x < y)
        return -1;
    return 0;
}

} // namespace

// Odd count: the middle value.  Even count: of the two central values the
// upper one when the lower half is the more spread out, else the lower one.
double shmview_median(double *x, int n)
{
    if (n <= 0)
        return NAN;
    qsort(x, static_cast<size_t>(n), sizeof x[0], compare_doubles);
    const int h = n / 2;
    if (n % 2)
        return x[h];
    return std::fabs(x[0] - x[h]) > std::fabs(x[h - 1] - x[n - 1]) ? x[h] : x[h - 1];
}

// The textbook one-pass formula.  Its numerator cancels to a tiny negative
// number for equal values, which would show as NaN instead of 0.
double shmview_stddev(int count, double sum, double sumsq)
{
    double num = sumsq - sum * sum / count;
    if (count >= 2 && num < 0)
        num = 0;
    return std::sqrt(num / (count - 1));
}

void shmview_print(FILE *f, const char *file, const struct source *s)
{
    // Every live source: NTP servers by their address, reference clocks by
    // their name.  A released record stays in the file, marked deleted.
    if (s->name[0] == '\0' || (s->flags & SRC_F_DELETED))
        return;
    const struct timeline &t = s->t[SHMVIEW_TIMELINE];
    // The name is bounded in case a damaged record lacks its terminator.
    fprintf(f, "%s Source name: %-32.32s", file, s->name);
    fprintf(f, "%d %10.6e", t.n, t.s / t.n);
    double x[TIMELINE_SLOTS];
    int count = 0;
    double sum = 0, sumsq = 0;
    for (int i = 0; i < TIMELINE_SLOTS; i++) {
        if (!t.v[i])
            continue;
        const double d = t.d[i];
        x[count++] = d;
        sum += d;
        sumsq += d * d;
    }
    const double stddev = shmview_stddev(count, sum, sumsq);
    fprintf(f, " n %d med %10.6e", count, shmview_median(x, count));
    fprintf(f, " stddev: %10.6e", stddev);
    fputs("\n", f);
}
