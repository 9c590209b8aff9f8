// The bit-allocation check: how many facts of the DCF77 timegram the bits
// of the last two minutes contradict at a given alignment, decoding the
// digit fields and parities on the way.  The search rules an alignment out
// once the count reaches `disproof`; the date decoding takes the fields and
// the parity verdicts.
//
// Position k of alignment `offset` is slot (offset + k) mod 60: bit(k) is
// the slot's latest bit, prev(k) the bit it held a minute earlier.  The
// product of two bits is negative when they differ, positive when they
// agree and 0 when either is missing, so a missing bit never contradicts.
#include "dcf77.h"

namespace dcf77mod {

// Positions 0-14 are not decoded: all zero.
const struct dcf77_template templ[DCF77_POSITIONS] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {0, 1, 1, 0},  // 15 R call bit
    {0, 2, 1, 0},  // 16 A summer-time change announced
    {0, 3, 1, 0},  // 17 Z summer time
    {0, 3, 2, 0},  // 18 Z standard time
    {0, 4, 1, 0},  // 19 A leap second announced
    {0, 5, 1, 0},  // 20 S start of time information
    {1, 6, 1, 1},  // 21 minute units
    {0, 6, 2, 1},  // 22
    {0, 6, 4, 1},  // 23
    {1, 6, 8, 1},  // 24
    {1, 7, 1, 1},  // 25 minute tens
    {0, 7, 2, 1},  // 26
    {1, 7, 4, 1},  // 27
    {0, 0, 0, 1},  // 28 minute parity
    {1, 8, 1, 2},  // 29 hour units
    {1, 8, 2, 2},  // 30
    {0, 8, 4, 2},  // 31
    {0, 8, 8, 2},  // 32
    {0, 9, 1, 2},  // 33 hour tens
    {1, 9, 2, 2},  // 34
    {1, 0, 0, 2},  // 35 hour parity
    {0, 10, 1, 3}, // 36 day units
    {0, 10, 2, 3}, // 37
    {0, 10, 4, 3}, // 38
    {0, 10, 8, 3}, // 39
    {0, 11, 1, 3}, // 40 day tens
    {0, 11, 2, 3}, // 41
    {0, 12, 1, 3}, // 42 weekday
    {0, 12, 2, 3}, // 43
    {0, 12, 4, 3}, // 44
    {0, 13, 1, 3}, // 45 month units
    {0, 13, 2, 3}, // 46
    {0, 13, 4, 3}, // 47
    {0, 13, 8, 3}, // 48
    {0, 14, 1, 3}, // 49 month tens
    {0, 15, 1, 3}, // 50 year units
    {0, 15, 2, 3}, // 51
    {0, 15, 4, 3}, // 52
    {0, 15, 8, 3}, // 53
    {0, 16, 1, 3}, // 54 year tens
    {0, 16, 2, 3}, // 55
    {0, 16, 4, 3}, // 56
    {0, 16, 8, 3}, // 57
    {0, 0, 0, 3},  // 58 date parity
};

namespace {

constexpr int POS_START = 20;
constexpr int POS_ZONE = 17;
constexpr int POS_MINUTE = 21;   // first position of the minute units
constexpr int POS_MARK = 59;
constexpr int POS_HOUR_PARITY = 35;
// Field indices.
constexpr int F_MIN_UNITS = 6, F_MIN_TENS = 7, F_HOUR_UNITS = 8, F_HOUR_TENS = 9;
constexpr int F_DAY_UNITS = 10, F_DAY_TENS = 11, F_WEEKDAY = 12;
constexpr int F_MONTH_UNITS = 13, F_MONTH_TENS = 14, F_YEAR_UNITS = 15, F_YEAR_TENS = 16;

// The check in progress: the bits of one alignment and the count so far.
class Check {
public:
    Check(struct dcf77 *ip, int offset, int limit, char *why)
        : ip_(ip), offset_(offset), limit_(limit), why_(why)
    {
        why_[0] = '\0';
    }

    int bit(int k) const { return ip_->shiftreg[slot(k)]; }
    int prev(int k) const { return ip_->shiftprev[slot(k)]; }
    int slot(int k) const { return (offset_ + k) % DCF77_SLOTS; }
    int count() const { return count_; }

    // Records one contradiction; true once the limit is reached.
    template <typename... Args> bool blame(const char *fmt, Args... args)
    {
        dcf77_textf(why_, DCF77_TEXT, fmt, args...);
        return ++count_ >= limit_;
    }

private:
    struct dcf77 *ip_;
    int offset_, limit_;
    char *why_;
    int count_ = 0;
};

bool check_preamble(Check &c, const struct dcf77 *ip)
{
    for (int i = 0; i < DCF77_PREAMBLE; i++)
        if (ip->preamble[i] * c.bit(i) < 0 && c.blame(" p%d", i))
            return true;
    return false;
}

// Start bit, minute mark, zone pair and the two lowest minute bits.
bool check_frame(Check &c)
{
    if (c.bit(POS_START) < 0 && c.blame(" s"))
        return true;
    if (c.bit(POS_MARK) != 0 && c.blame(" e"))
        return true;
    if (c.bit(POS_ZONE) * c.bit(POS_ZONE + 1) > 0 && c.blame(" z"))
        return true;
    // The minute advances by one: its weight-1 bit toggles every minute,
    // and the weight-2 bit changes exactly when weight 1 was a one.
    if (c.prev(POS_MINUTE) * c.bit(POS_MINUTE) > 0 && c.blame(" 0"))
        return true;
    if (c.prev(POS_MINUTE) * c.bit(POS_MINUTE + 1) * c.prev(POS_MINUTE + 1) > 0 && c.blame(" 1"))
        return true;
    return false;
}

bool blame_changes(Check &c, int from, int to, int except = -1)
{
    for (int k = from; k <= to; k++)
        if (k != except && c.prev(k) * c.bit(k) < 0 && c.blame(" d(%d)", k))
            return true;
    return false;
}

// How far the increment of the minute can carry: the first position of
// 21-34 that is a one at 23:59 but was a zero in the previous minute
// bounds it; everything beyond must be unchanged.
bool check_carries(Check &c)
{
    int i = POS_MINUTE;
    for (; i <= 34; i++)
        if (templ[i].midnight == 1 && c.prev(i) == -1)
            break;
    if (i > 34)
        return false;
    if (i <= 24)  // minute units were not 9: the tens stay
        return blame_changes(c, 25, 27) || blame_changes(c, 29, 58);
    if (i == 25 || i == 27)  // minutes were not 59: the hour stays
        return blame_changes(c, 29, 58);
    if (i == 29)  // hour units even: bit 29 and with it the hour parity change
        return blame_changes(c, 30, 58, POS_HOUR_PARITY);
    return blame_changes(c, 36, 58);  // hour not 23: the date stays
}

bool decode_fields(Check &c, struct dcf77 *ip)
{
    for (int &f : ip->field)
        f = 0;
    for (int &p : ip->parity)
        p = 1;
    for (int k = 0; k < DCF77_POSITIONS; k++) {
        int b = c.bit(k);
        const struct dcf77_template &row = templ[k];
        ip->parity[row.parity] *= -b;
        int &f = ip->field[row.field];
        if (b == 0) {
            f = -1;
        } else if (b > 0 && f != -1) {
            f += row.weight;
            if (f > 9 && c.blame(" b%d", row.field))
                return true;
        }
    }
    return false;
}

// The group of the latest bit holds bits of two minutes: no verdict yet.
void clear_open_group(struct dcf77 *ip, int offset)
{
    int p = (ip->lasti - offset + 2 * DCF77_SLOTS) % DCF77_SLOTS;
    int n = (p + 1) % DCF77_SLOTS;
    if (p < DCF77_POSITIONS && n < DCF77_POSITIONS && templ[p].parity == templ[n].parity)
        ip->parity[templ[p].parity] = 0;
}

bool check_parities(Check &c, const struct dcf77 *ip)
{
    for (int g = 1; g < DCF77_GROUPS; g++)
        if (ip->parity[g] == -1 && c.blame(" P%d", g))
            return true;
    return false;
}

bool check_ranges(Check &c, const int *f)
{
    if (check2f(f[F_MIN_UNITS], f[F_MIN_TENS], 0, 59, nullptr) &&
        c.blame(" m(%d,%d)", f[F_MIN_TENS], f[F_MIN_UNITS]))
        return true;
    if (check2f(f[F_HOUR_UNITS], f[F_HOUR_TENS], 0, 23, nullptr) &&
        c.blame(" h(%d,%d)", f[F_HOUR_TENS], f[F_HOUR_UNITS]))
        return true;
    int day, month, year;
    if (check2f(f[F_DAY_UNITS], f[F_DAY_TENS], 1, 31, &day) &&
        c.blame(" D(%d,%d)", f[F_DAY_TENS], f[F_DAY_UNITS]))
        return true;
    if ((f[F_WEEKDAY] == 0 || f[F_WEEKDAY] > 7) && c.blame(" W(%d)", f[F_WEEKDAY]))
        return true;
    if (check2f(f[F_MONTH_UNITS], f[F_MONTH_TENS], 1, 12, &month) &&
        c.blame(" M(%d,%d)", f[F_MONTH_TENS], f[F_MONTH_UNITS]))
        return true;
    if (check2f(f[F_YEAR_UNITS], f[F_YEAR_TENS], 0, 99, &year) &&
        c.blame(" y(%d,%d)", f[F_YEAR_TENS], f[F_YEAR_UNITS]))
        return true;
    bool too_long = false;
    if (month == 2)
        too_long = day > 29 || (day > 28 && year != -1 && year % 4 != 0);
    else if (month == 4 || month == 6 || month == 9 || month == 11)
        too_long = day > 30;
    return too_long && c.blame(" c(%d,%d)", day, month);
}

} // namespace

int check2f(int f1, int f2, int low, int high, int *val)
{
    if (val)
        *val = -1;
    if (f2 == -1)
        return 0;
    int v = 10 * f2;
    if (f1 != -1) {
        v += f1;
        if (v < low)
            return 1;
    }
    if (v > high)
        return 1;
    if (val)
        *val = v;
    return 0;
}

int blameallocation(struct dcf77 *ip, int offset, int limit, char *why)
{
    Check c(ip, offset, limit, why);
    if (check_preamble(c, ip) || check_frame(c) || check_carries(c) || decode_fields(c, ip))
        return c.count();
    clear_open_group(ip, offset);
    if (!check_parities(c, ip))
        check_ranges(c, ip->field);
    return c.count();
}

} // namespace dcf77mod
