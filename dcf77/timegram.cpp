// The timegram decoder.  Once a second it receives the bit that the pulse
// layer attributed to a second of the system clock (slot 0-59), finds the
// alignment of the DCF77 minute among the slots, decodes minute, hour and
// date, and then follows the signal bit by bit against the timegram it
// expects; without disagreements it declares lock.
//
// DCF77 sends during minute M the time of minute M + 1 in German civil time
// (CET/CEST), so the decoder converts with the local-time functions in the
// process's time zone, Europe/Berlin.
#include "dcf77.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace dcf77mod {

namespace {

constexpr const char HEADER[] = "   pppppppppppppppRAZZASmmmmMMM1hhhhHH2ddddDDwwwmmmmMyyyyYYYY3";
// Field indices of the decoded time and of the zone pair.
constexpr int F_ZONE = 3, F_MIN_UNITS = 6, F_MIN_TENS = 7, F_HOUR_UNITS = 8, F_HOUR_TENS = 9;
constexpr int F_DAY_UNITS = 10, F_DAY_TENS = 11, F_MONTH_UNITS = 13, F_MONTH_TENS = 14;
constexpr int F_YEAR_UNITS = 15, F_YEAR_TENS = 16;
// Values of the zone field: position 17 (summer time) has weight 1,
// position 18 (standard time) weight 2.
constexpr int ZONE_SUMMER = 1, ZONE_STANDARD = 2;
constexpr int POS_MINUTE_PARITY = 28, POS_HOUR_PARITY = 35, POS_DATE_PARITY = 58;
// Seconds from "Found" within which minute, hour and date must decode.
constexpr time_t DECODE_LIMIT = 180;

int slot_mod(int v) { return ((v % DCF77_SLOTS) + DCF77_SLOTS) % DCF77_SLOTS; }

uint64_t alignment(int i) { return uint64_t{1} << i; }

// The count at which the check may stop: `disproof` truncated.
int disproof_limit(const struct dcf77 *ip)
{
    return ip->disproof >= INT_MAX ? INT_MAX : static_cast<int>(ip->disproof);
}

void restart(struct dcf77 *ip)
{
    PpsPickup(&ip->pps, ip->ts, 2);  // a pulse pending now belongs to the old run
    ip->timer_state = SHORT;
    memset(ip->shiftreg, 0, sizeof ip->shiftreg);
    memset(ip->shiftprev, 0, sizeof ip->shiftprev);
    memset(ip->shiftlast, 0, sizeof ip->shiftlast);
    memset(ip->corr, 0, sizeof ip->corr);
    ip->candidate = ALL_ALIGNMENTS;
    ip->possible = ALL_ALIGNMENTS;
    ip->noise = 0;
    ip->missing = 0;
    ip->guess_t = 0;
    ip->match = 0;
    ip->fail = 0;
    ip->tracked = 0;
    ip->delta = 0;
    ip->minute = 0;
    ip->lasti = -1;
    ip->leap_announced = 0;
    ip->leap_pending = 0;
    ip->t0 = evUTCTime().tv_sec;
    dcf77_synth(ip, ip->t0);
}

// ---- the search ----

void log_map(const struct dcf77 *ip)
{
    char map[3 + DCF77_SLOTS + 1] = "   ";
    for (int i = 0; i < DCF77_SLOTS; i++)
        map[3 + i] = (ip->candidate & alignment(i)) ? 'C' : (ip->possible & alignment(i)) ? 'p' : '_';
    map[3 + DCF77_SLOTS] = '\0';
    Log(l_msg, "%s", map);
}

// Timegram positions of `target` that have seen no pulse since the restart.
int blank_positions(const struct dcf77 *ip)
{
    int blank = 0;
    for (int k = 0; k < DCF77_POSITIONS; k++)
        if (ip->shiftlast[slot_mod(ip->target + k)] == 0)
            blank++;
    return blank;
}

// Examines every alignment still in play, and the one that puts the newest
// bit at position 0; appends the ones ruled out now to `elim`.
void examine_alignments(struct dcf77 *ip, int sec, char *elim)
{
    char why[DCF77_TEXT];
    for (int i = 0; i < DCF77_SLOTS; i++) {
        uint64_t a = alignment(i);
        if (!(ip->possible & a) && i != sec)
            continue;
        int r = blameallocation(ip, i, disproof_limit(ip), why);
        if (r == 0) {
            ip->possible |= a;
            ip->candidate |= a;
            ip->target = i;
        } else if (r < ip->disproof) {
            ip->possible |= a;
        } else {
            if (ip->possible & a)
                dcf77_textf(elim, DCF77_TEXT, "%d:%s, ", i, why);
            ip->possible &= ~a;
            ip->candidate &= ~a;
        }
    }
}

// ---- minute, hour and date ----

int zone_isdst(const struct dcf77 *ip)
{
    switch (ip->field[F_ZONE]) {
    case ZONE_SUMMER: return 1;
    case ZONE_STANDARD: return 0;
    default: return -1;
    }
}

// Adopts the groups of the time whose parity is good, in the order minute,
// hour, date; one second can adopt several.
void adopt_fields(struct dcf77 *ip, int j)
{
    struct tm &tm = ip->guess_tm;
    const int *f = ip->field;
    if (ip->state == DCF_MINUTE && ip->parity[1] == 1 && j >= POS_MINUTE_PARITY) {
        dcf77_change_state(ip, DCF_HOUR);
        tm.tm_min = f[F_MIN_UNITS] + 10 * f[F_MIN_TENS];
    }
    // While the minute is not 0 the hour bits still held from the previous
    // minute are the same hour.
    if (ip->state == DCF_HOUR && ip->parity[2] == 1 && (tm.tm_min != 0 || j >= POS_HOUR_PARITY)) {
        dcf77_change_state(ip, DCF_DAY);
        tm.tm_hour = f[F_HOUR_UNITS] + 10 * f[F_HOUR_TENS];
    }
    // Except at 00:00 the date bits of the previous minute are the same date.
    if (ip->state == DCF_DAY && ip->parity[3] == 1 &&
        (tm.tm_min != 0 || tm.tm_hour != 0 || j == POS_DATE_PARITY)) {
        dcf77_change_state(ip, DCF_SYNC);
        tm.tm_mday = f[F_DAY_UNITS] + 10 * f[F_DAY_TENS];
        tm.tm_mon = f[F_MONTH_UNITS] + 10 * f[F_MONTH_TENS] - 1;
        tm.tm_year = f[F_YEAR_UNITS] + 10 * f[F_YEAR_TENS] + 100;
        // The whole time is now the received one: the received zone bits
        // say which of an hour that October repeats is meant.
        tm.tm_isdst = zone_isdst(ip);
    }
}

const char *tz_text()
{
    const char *tz = getenv("TZ");
    return tz ? tz : "";
}

// ---- the expected timegram ----

// Sets `n` bits of `v` from position `pos` on; returns the number of ones.
int put_bits(int *synth, int pos, int n, int v)
{
    int ones = 0;
    for (int b = 0; b < n; b++) {
        int one = (v >> b) & 1;
        synth[pos + b] = one ? 1 : -1;
        ones += one;
    }
    return ones;
}

void put_parity(int *synth, int pos, int ones) { synth[pos] = (ones & 1) ? 1 : -1; }

// ---- leap seconds ----

constexpr int POS_LEAP_ANNOUNCED = 19;
constexpr int POS_LAST = 59;
constexpr time_t HOUR = 3600;

// Whether UTC second `t` is the first of a month, the only place a leap
// second can end.
bool month_starts(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    return tm.tm_mday == 1 && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0;
}

// Tells the daemon what this minute and the one before say of a leap
// second at the end of the hour: one where both carry bit 19 and the hour
// ends a UTC month, none where neither does; one flipped bit changes
// nothing.
void announce_leap(const struct dcf77 *ip, int a)
{
    const int before = ip->shiftprev[slot_mod(ip->minute + POS_LEAP_ANNOUNCED)] > 0;
    const time_t t = ip->slot_t + ip->delta;
    const time_t end = t - t % HOUR + HOUR;
    if (a && before && month_starts(end))
        SourceLeap(ip->sid, 1, end);
    else if (!a && !before)
        SourceLeap(ip->sid, 0, 0);
}

// Bit 19 of the minute being tracked, once it is in: a leap second at the
// end of the hour.
void note_announcement(struct dcf77 *ip, int j)
{
    if (j != POS_LEAP_ANNOUNCED)
        return;
    int a = ip->shiftreg[slot_mod(ip->minute + POS_LEAP_ANNOUNCED)] > 0;
    if (a && !ip->leap_announced)
        Log(l_msg, "Leap second announced");
    ip->leap_announced = a;
    announce_leap(ip, a);
}

// Whether the minute being tracked may be one of 61 seconds: the last of
// an hour with the leap second announced, in this minute and the one
// before (one flipped bit does not insert a second).
bool leap_minute(const struct dcf77 *ip)
{
    int slot = slot_mod(ip->minute + POS_LEAP_ANNOUNCED);
    return ip->leap_announced && ip->shiftprev[slot] > 0 && (ip->slot_t + ip->delta + 1) % HOUR == 0;
}

// Where the kernel inserted the second, the system clock read 23:59:59
// twice: second 60 had no slot of its own, and this slot is second 0 of the
// next minute as always.
bool leap_applied(struct dcf77 *ip)
{
    const time_t t = ip->slot_t + ip->delta;
    if (ClockLeapApplied(t - t % HOUR) <= 0)
        return false;
    ip->leap_pending = 0;
    ip->leap_announced = 0;
    Log(l_msg, "Leap second inserted by the system clock, delta %d", static_cast<int>(ip->delta));
    return true;
}

// The slot after second 59 of a minute of 61 seconds is its second 60,
// the minute mark: the minute starts one slot later from now on, and as the
// system clock did not insert the second, DCF77 time is one second more
// behind it.
void insert_leap_second(struct dcf77 *ip)
{
    ip->leap_pending = 0;
    ip->leap_announced = 0;
    ip->minute = slot_mod(ip->minute + 1);
    ip->target = ip->minute;
    ip->delta -= 1;
    Log(l_msg, "Leap second inserted: minute mark at second 60, delta %d", static_cast<int>(ip->delta));
}

// A minute of 59 seconds, its last second deleted: its minute mark was
// second 58, the pulse of the slot before was second 0 of the next minute
// and this one is its second 1.  The minute starts one slot earlier from
// now on, and as the system clock did not delete the second, DCF77 time is
// one second more ahead of it.
void delete_leap_second(struct dcf77 *ip)
{
    ip->leap_pending = 0;
    ip->leap_announced = 0;
    ip->minute = slot_mod(ip->minute - 1);
    ip->target = ip->minute;
    ip->delta += 1;
    Log(l_msg, "Leap second deleted: minute mark at second 58, delta %d", static_cast<int>(ip->delta));
}

// Whether the pulse after second 59 of a leap minute is second 1 of the
// next minute: second 58 had none, this slot (second 60 of an inserted
// second, which has none) has one.
bool deleted_second(const struct dcf77 *ip, int cls)
{
    return cls != 0 && ip->shiftreg[slot_mod(ip->minute + POS_DATE_PARITY)] == 0;
}

// ---- the daemon's own clock steps ----

// Moves the slots of a ring buffer `by` seconds on.
void rotate(int *r, int by)
{
    int old[DCF77_SLOTS];
    memcpy(old, r, sizeof old);
    for (int k = 0; k < DCF77_SLOTS; k++)
        r[slot_mod(k + by)] = old[k];
}

uint64_t rotate(uint64_t set, int by)
{
    uint64_t out = 0;
    for (int k = 0; k < DCF77_SLOTS; k++)
        if (set & alignment(k))
            out |= alignment(slot_mod(k + by));
    return out;
}

// The leading edge `t`, moved by `by` seconds.
struct ts moved(struct ts t, double by)
{
    struct timespec edge;
    TsTimespec(&t, &edge);
    edge = evAddTime(edge, evSecTime(by));
    struct ts out = {};
    out.fmt = TS_TIMESPEC;
    out.ts.ts.sec = static_cast<int32_t>(edge.tv_sec);
    out.ts.ts.nsec = static_cast<int32_t>(edge.tv_nsec);
    return out;
}

// The system-clock second of a leading edge: the nearest whole second.
time_t nearest_second(struct ts t)
{
    TsNormalize(&t);
    return static_cast<time_t>(t.ts.bt.sec) + (static_cast<int64_t>(t.ts.bt.frac) < 0 ? 1 : 0);
}

} // namespace

void dcf77_follow_step(struct dcf77 *ip, double by)
{
    if (by == 0)
        return;  // refused or failed: the clock did not move
    if (ip->lasti == -1 || ip->state < DCF_SEARCH || !std::isfinite(by) || std::fabs(by) > INT32_MAX / 2) {
        dcf77_change_state(ip, DCF_INIT);
        return;
    }
    // The pulses now come `by` later by the system clock; their slots move
    // by as many whole seconds as the last good one's nearest second did.
    struct ts last = moved(ip->ts[2], by);
    time_t shift = nearest_second(last) - nearest_second(ip->ts[2]);
    Log(l_msg, "Clock stepped by %.9f: slots moved by %d s", by, static_cast<int>(shift));
    ip->ts[2] = last;
    dcf77_move_slots(ip, shift);
    // A pulse pending now may have been stamped before the step.
    PpsPickup(&ip->pps, ip->ts, 2);
}

void dcf77_move_slots(struct dcf77 *ip, time_t shift)
{
    int s = slot_mod(static_cast<int>(shift % DCF77_SLOTS));
    for (int *r : {ip->shiftreg, ip->shiftprev, ip->shiftlast, ip->corr})
        rotate(r, s);
    ip->candidate = rotate(ip->candidate, s);
    ip->possible = rotate(ip->possible, s);
    ip->lasti = slot_mod(ip->lasti + s);
    ip->minute = slot_mod(ip->minute + s);
    if (ip->target >= 0)
        ip->target = slot_mod(ip->target + s);
    ip->delta -= shift;
    ip->slot_t += shift;
    ip->found += shift;
    ip->t0 += shift;
}

const char *state_name(enum state st)
{
    switch (st) {
    case DCF_UNCONFIG: return "unconfig";
    case DCF_INIT: return "init";
    case DCF_SEARCH: return "search";
    case DCF_MINUTE: return "minute";
    case DCF_HOUR: return "hour";
    case DCF_DAY: return "day";
    case DCF_SYNC: return "sync";
    case DCF_LOCK: return "lock";
    }
    return "st=?";
}

char dcf77_pulsechar(int j) { return j < 0 ? '-' : j == 0 ? '_' : '+'; }

const char *dcf77_pulsetrain(const int *r, int off)
{
    static char train[DCF77_SLOTS + 1];
    for (int i = 0; i < DCF77_SLOTS; i++)
        train[i] = dcf77_pulsechar(r[slot_mod(off + i)]);
    train[DCF77_SLOTS] = '\0';
    return train;
}

void dcf77_change_state(struct dcf77 *ip, enum state newstate)
{
    Log(l_msg, "State %s -> %s", state_name(ip->state), state_name(newstate));
    ip->state = newstate;
    switch (newstate) {
    case DCF_INIT:
        restart(ip);
        dcf77_change_state(ip, DCF_SEARCH);
        return;
    case DCF_SEARCH:
    case DCF_MINUTE:
    case DCF_HOUR:
    case DCF_DAY:
    case DCF_SYNC:
    case DCF_LOCK:
        return;
    case DCF_UNCONFIG:
        break;
    }
    Log(l_msg, "Not handled, state %s\n", state_name(newstate));
    dcf77_change_state(ip, DCF_INIT);
}

void dcf77_addpulse(evContext, struct dcf77 *ip, int sec, int cls)
{
    if (sec < 0 || sec >= DCF77_SLOTS)
        LOGASSERT("dcf77_addpulse: second %d", sec);
    ip->shiftprev[sec] = ip->shiftreg[sec];
    ip->shiftreg[sec] = cls;
    if (cls != 0)
        ip->shiftlast[sec] = cls;
    ip->lasti = sec;
    if (cls != 0 && LogActive(l_msg)) {
        if (ip->state > DCF_SEARCH)
            Log(l_msg, "%s", HEADER);
        Log(l_msg, "%02d %s", slot_mod(sec - ip->minute), dcf77_pulsetrain(ip->shiftreg, ip->minute));
    }
    switch (ip->state) {
    case DCF_SEARCH: dcf77_search(ip, sec, cls); break;
    case DCF_MINUTE:
    case DCF_HOUR:
    case DCF_DAY: dcf77_timegram(ip, sec); break;
    case DCF_SYNC:
    case DCF_LOCK: dcf77_track(ip, sec, cls); break;
    case DCF_UNCONFIG:
    case DCF_INIT: break;
    }
}

void dcf77_search(struct dcf77 *ip, int sec, int cls)
{
    char elim[DCF77_TEXT] = "   ";
    examine_alignments(ip, sec, elim);
    if (cls != 0 && LogActive(l_msg)) {
        log_map(ip);
        Log(l_msg, "%s", elim);
    }
    if (ip->possible == 0) {
        Log(l_msg, "%d No cigar, try again\n", static_cast<int>(ip->t0));
        dcf77_change_state(ip, DCF_INIT);
        return;
    }
    // The one alignment left is the one to adopt, even when the latest to
    // score no contradiction at all has just been ruled out.
    if (std::popcount(ip->possible) == 1)
        ip->target = std::countr_zero(ip->possible);
    int blank = blank_positions(ip);
    time_t now = evUTCTime().tv_sec;
    double elapsed = static_cast<double>(now - ip->t0);
    if (blank > ip->timeout * ip->squelch) {
        Log(l_msg, "%d Too noisy/silent, try again missing %d\n", static_cast<int>(ip->t0), ip->missing);
        dcf77_change_state(ip, DCF_INIT);
        return;
    }
    if (ip->candidate != ip->possible || std::popcount(ip->possible) != 1 ||
        blank > elapsed * ip->squelch)
        return;
    Log(l_msg, "Found %015jx target %2d after %d noise %d missing %d offset %d blank %d\n",
        static_cast<uintmax_t>(ip->possible), ip->target, static_cast<int>(elapsed), ip->noise,
        ip->missing, sec, blank);
    // The seconds of guess_t are the timegram position of the newest bit.
    ip->guess_t = ip->slot_t - ip->target;
    ip->minute = ip->target;
    ip->found = ip->slot_t;
    dcf77_change_state(ip, DCF_MINUTE);
}

void dcf77_timegram(struct dcf77 *ip, int sec)
{
    int j = slot_mod(sec - ip->minute);
    char why[DCF77_TEXT];
    // The whole check, so that every field is this second's: a check that
    // stopped at its limit would leave some of an earlier second's.
    int rej = blameallocation(ip, ip->target, INT_MAX, why);
    Log(l_msg, "%s sec %d rej: %d why=<%s> P1=%d P2=%d P3=%d TZ=%s", state_name(ip->state), sec, rej,
        why, ip->parity[1], ip->parity[2], ip->parity[3], tz_text());

    ip->guess_t += 1;
    localtime_r(&ip->guess_t, &ip->guess_tm);
    ip->guess_tm.tm_isdst = -1;
    adopt_fields(ip, j);
    ip->guess_t = mktime(&ip->guess_tm);
    localtime_r(&ip->guess_t, &ip->guess_tm);

    time_t now = ip->slot_t;
    if (LogActive(l_msg)) {
        char guess[64], local[64];
        struct tm now_tm;
        localtime_r(&now, &now_tm);
        strftime(guess, sizeof guess, "%Y-%m-%d %H:%M:%S", &ip->guess_tm);
        strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &now_tm);
        Log(l_msg, "%s (%s) sec = %d (%d) t = %d, guess_t = %d, delta= %d", guess, local, sec,
            static_cast<int>(now % DCF77_SLOTS), static_cast<int>(now),
            static_cast<int>(ip->guess_t - DCF77_SLOTS), static_cast<int>(now - ip->guess_t + DCF77_SLOTS));
    }
    if (ip->state < DCF_SYNC && now - ip->found > DECODE_LIMIT) {
        // A clean signal decodes within two minutes of the search: an
        // alignment that does not was the wrong one left over.
        Log(l_msg, "%d No time decoded, try again\n", static_cast<int>(ip->t0));
        dcf77_change_state(ip, DCF_INIT);
        return;
    }
    if (ip->state == DCF_SYNC) {
        // The timegram announces the next minute: this second is guess_t - 60.
        ip->delta = ip->guess_t - now - DCF77_SLOTS;
        dcf77_synth(ip, ip->guess_t - DCF77_SLOTS);
        memset(ip->corr, 0, sizeof ip->corr);
        ip->match = 0;
        ip->fail = 0;
        ip->tracked = 0;
    }
}

void dcf77_synth(struct dcf77 *ip, time_t t)
{
    time_t m = t + 60 - (t + 60) % 60;
    struct tm tm;
    localtime_r(&m, &tm);
    int *s = ip->synth;
    memset(ip->synth, 0, sizeof ip->synth);
    for (int i = 0; i < DCF77_PREAMBLE; i++)
        s[i] = ip->preamble[i];
    s[17] = tm.tm_isdst > 0 ? 1 : -1;
    s[18] = -s[17];
    s[20] = 1;
    put_parity(s, POS_MINUTE_PARITY, put_bits(s, 21, 4, tm.tm_min % 10) + put_bits(s, 25, 3, tm.tm_min / 10));
    put_parity(s, POS_HOUR_PARITY, put_bits(s, 29, 4, tm.tm_hour % 10) + put_bits(s, 33, 2, tm.tm_hour / 10));
    int month = tm.tm_mon + 1;
    int date_ones = put_bits(s, 36, 4, tm.tm_mday % 10) + put_bits(s, 40, 2, tm.tm_mday / 10) +
                    put_bits(s, 42, 3, tm.tm_wday == 0 ? 7 : tm.tm_wday) +
                    put_bits(s, 45, 4, month % 10) + put_bits(s, 49, 1, month / 10) +
                    put_bits(s, 50, 4, tm.tm_year % 10) + put_bits(s, 54, 4, (tm.tm_year / 10) % 10);
    put_parity(s, POS_DATE_PARITY, date_ones);
}

void dcf77_track(struct dcf77 *ip, int sec, int cls)
{
    int j = slot_mod(sec - ip->minute);
    time_t now = evUTCTime().tv_sec;
    bool leap_mark = j == 0 && ip->leap_pending && !leap_applied(ip);
    if (leap_mark && deleted_second(ip, cls)) {
        delete_leap_second(ip);
        leap_mark = false;
        j = slot_mod(sec - ip->minute);
        dcf77_synth(ip, ip->slot_t + ip->delta);
    } else if (leap_mark) {
        insert_leap_second(ip);
    } else if (j == 0) {
        dcf77_synth(ip, ip->slot_t + ip->delta);
    }
    note_announcement(ip, j);
    int &c = ip->corr[sec];
    if (c < 0)
        ip->fail--;
    else if (c > 0)
        ip->match--;
    // The minute mark of a leap second expects no pulse.
    c = leap_mark ? 0 : cls * ip->synth[j];
    // Second 59 of a minute of 61 seconds carries a pulse where a minute
    // mark has none.
    if (j == POS_LAST && !leap_mark && cls != 0 && leap_minute(ip))
        ip->leap_pending = 1;
    if (c < 0)
        ip->fail++;
    else if (c > 0)
        ip->match++;
    if (LogActive(l_msg))
        Log(l_msg, "   %s +%d/-%d delta %d", dcf77_pulsetrain(ip->synth, 0), ip->match, ip->fail,
            static_cast<int>(ip->delta));
    if (ip->tracked < DCF77_SLOTS)
        ip->tracked++;
    // Lock only once a whole minute has agreed: the bits left of the
    // decoded minute itself cannot tell a wrong minute, hour or year.
    if (ip->fail == 0 && ip->match >= ip->lockbits && ip->tracked == DCF77_SLOTS) {
        ip->t0 = now;  // lock confirmed: holds off the timeout
        if (ip->state != DCF_LOCK)
            dcf77_change_state(ip, DCF_LOCK);
    }
    if (ip->fail >= ip->untrack) {
        Log(l_msg, "Lost track");
        dcf77_change_state(ip, DCF_INIT);
    }
}

} // namespace dcf77mod
