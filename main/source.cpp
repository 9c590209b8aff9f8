// Source registry: the records of all time sources, their timelines and the
// `source` command.  Records live in status-file chunks; the process keeps a
// source_link beside each one for the registry order and selector data.
#include "internal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>

extern "C" {
// The list is in order of adding. A link that is on it belongs to the registry and is freed by
// source_housekeeping or fini_source; the record it points to stays in its chunk.
struct source_link *sources = nullptr;
struct logh *Lsource = nullptr;
}

namespace {

constexpr uint32_t FIRST_IDX = 10000;
// Counts up without reusing a number, because the record of a deleted source stays in the status
// file with its old idx. Only fini_source sets it back.
uint32_t next_idx = FIRST_IDX;
bool started = false; // the command is registered

// Allan deviation at averaging time 2^i from the second differences of
// consecutive valid slots; slot 7 is about to fall out and does not count.
double timeline_adev(const struct timeline &t, int i)
{
    // A second difference needs three values; 1.0 stands for "no estimate yet".
    if (t.n <= 2)
        return 1.0;
    double sum = 0;
    int count = 0;
    const double tau = std::ldexp(1.0, i);
    // The triples start at slots 0 to 4, so slot 6 is the highest read. With i = 0 and slots 3, 1,
    // 0 as the one valid triple, x is 0 + 3 - 2 = 1 and the result sqrt(1 / 2), about 0.707.
    for (int k = 0; k < 5; k++) {
        if (!t.v[k] || !t.v[k + 1] || !t.v[k + 2])
            continue;
        double x = (t.d[k + 2] + t.d[k] - 2 * t.d[k + 1]) / tau;
        sum += x * x;
        count++;
    }
    // Three or more valid slots may still hold no consecutive triple, hence the test of count.
    return count ? std::sqrt(sum / (2 * count)) : 1.0;
}

// Pushes one slot into timeline i.  tv/td come in as the value offered to
// this timeline and go out as the value carried on to the next one.
void timeline_push(struct timeline &t, int i, int &tv, double &td)
{
    // n and s cover valid slots only and are kept up step by step, so the oldest value must be
    // taken out before the shift overwrites it.
    if (t.v[7]) {
        t.n -= 1;
        t.s -= t.d[7];
    }
    std::memmove(&t.v[1], &t.v[0], 7 * sizeof t.v[0]);
    std::memmove(&t.d[1], &t.d[0], 7 * sizeof t.d[0]);
    t.v[0] = tv;
    t.d[0] = td;
    if (tv) {
        t.n += 1;
        t.s += td;
    } else {
        // After the shift, slot 1 is the previous newest slot. A gap here thus passes on the value
        // before it, and the next, slower timeline misses a sample only when both slots are empty.
        tv = t.v[1];
        td = t.d[1];
    }
    t.a = timeline_adev(t, i);
}

void unlink_source(struct source_link *dead)
{
    // Walks the pointers that lead to each link, so the head needs no special case. The link
    // itself is not freed, and one not on the list changes nothing.
    for (struct source_link **pp = &sources; *pp; pp = &(*pp)->next) {
        if (*pp == dead) {
            *pp = dead->next;
            return;
        }
    }
}

void print_timeline(FILE *f, const struct timeline &t, int i, bool longform)
{
    fprintf(f, "%6d: ", 1 << i);
    for (int k = 0; k < TIMELINE_SLOTS; k++)
        fprintf(f, "%d", t.v[k]);
    // Divides by n, so the caller must not pass an empty timeline; print_source asks for n above
    // 2.
    fprintf(f, " %12.9f", t.s / t.n);
    fprintf(f, " %.3e", t.a);
    if (longform) {
        for (int k = 0; k < TIMELINE_SLOTS; k++) {
            if (t.v[k] == 1)
                fprintf(f, " %12.9f", t.d[k]);
            else
                fputs("             ", f);
        }
    }
    fputs("\n", f);
}

void print_source(FILE *f, struct source *s, char **tok)
{
    char buf[30];
    // Any first word turns the details on; "long" also adds the slot values to each timeline line.
    const bool detail = tok && tok[0];
    fprintf(f, "Source %s: votes %f flags %s", s->name, s->votes,
            ref_name(static_cast<enum src_state_e>(s->state)));
    fprintf(f, " los %d/%d update %d", s->los, s->los_timeout, s->update_rate);
    if (s == selsrc)
        fputs(" SELECTED", f);
    fputs("\n", f);
    if (detail) {
        fprintf(f, "\tstratum %d delay %.09f dispersion %.09f", s->stratum, s->delay,
                s->dispersion);
        fprintf(f, " refid [%02x %02x %02x %02x]\n", s->refid[0], s->refid[1], s->refid[2],
                s->refid[3]);
    }
    // Format a copy: the listing must not rewrite the record.
    struct ts last = s->last_ts;
    fprintf(f, "\tlast_ts %s last_delta %.9f\n", TsFormat(&last, buf), s->last_delta);
    if (!detail)
        return;
    const bool longform = std::strcmp(tok[0], "long") == 0;
    for (int i = 0; i < NTIMELINE; i++)
        if (s->t[i].n > 2)
            print_timeline(f, s->t[i], i, longform);
}

// "source table": one line a source under labelled columns.
constexpr const char *TABLE_HEADER =
    "  Name                            State        Votes  Los/Timeout  Update   Last offset      Age\n";

void print_table_row(FILE *f, struct source *s, const struct ts &now)
{
    struct ts last = s->last_ts;
    char age[24] = "-";
    if (last.fmt != TS_INVALID) {
        // TsDiff takes pointers to non-const, so it gets copies: neither the record nor the time
        // shared by all rows can change.
        struct ts n = now;
        snprintf(age, sizeof age, "%.0f s", TsDiff(&n, &last));
    }
    char los[24];
    snprintf(los, sizeof los, "%d/%d", s->los, s->los_timeout);
    fprintf(f, "%c %-31.31s %-11s %6.2f  %-11s  %6d  %+.9f  %s\n", s == selsrc ? '*' : ' ',
            s->name, ref_name(static_cast<enum src_state_e>(s->state)), s->votes, los,
            s->update_rate, s->last_delta, age);
}

void print_table(FILE *f)
{
    // Read once, so that the ages in all rows refer to the same moment.
    struct timespec u = evUTCTime();
    struct ts now{};
    now.fmt = TS_TIMESPEC;
    now.ts.ts.sec = static_cast<int32_t>(u.tv_sec);
    now.ts.ts.nsec = static_cast<int32_t>(u.tv_nsec);
    fputs(TABLE_HEADER, f);
    for (struct source_link *l = sources; l; l = l->next)
        print_table_row(f, l->src, now);
    fputs("* selected; Los: seconds since the last measurement, lost beyond the timeout\n", f);
}

} // namespace

extern "C" {

const char *ref_name(enum src_state_e st)
{
    switch (st) {
    case SRC_INVALID: return "<invalid>";
    case SRC_LOS: return "<LOS>";
    case SRC_FREQUENCY: return "<frequency>";
    case SRC_FRACTION: return "<fraction>";
    case SRC_UTC: return "<UTC>";
    }
    // Reached when the integer kept in a record matches no enumerator.
    return "<?>";
}

// Picks the first timeline whose span 2^i covers the rate: 16 gives 4, 20 gives 5, and zero or a
// negative rate gives 0. NaN fails every comparison and is sorted out after the loop.
int source_hist0(double update_rate)
{
    // A rate beyond the last window's span is served by the last window.
    for (int i = 0; i < NTIMELINE; i++)
        if (std::ldexp(1.0, i) >= update_rate)
            return i;
    return std::isnan(update_rate) ? 0 : NTIMELINE - 1;
}

struct source *SourceAdd(const char *fmt, ...)
{
    // The link comes first because it can be given back; chunk space cannot, so a failure in the
    // other order would leave an orphan record in the file.
    auto *link = new (std::nothrow) source_link{};
    if (!link)
        return nullptr;
    auto *s = static_cast<struct source *>(shmem_alloc(sizeof(struct source), SHMEM_TAG_SRC));
    if (!s) {
        delete link;
        return nullptr;
    }
    std::memset(s, 0, sizeof *s);
    s->idx = next_idx++;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->name, sizeof s->name, fmt, ap);
    va_end(ap);
    s->flags = SRC_F_NEW;
    s->los_timeout = 60;
    // One past the timeout, 61 against 60: a new source counts as lost until its first measurement
    // is taken in by timer_kick.
    s->los = s->los_timeout + 1;
    s->state = SRC_INVALID;

    link->src = s;
    // Readers of the file find the counters by idx; without their chunk
    // the source works all the same.
    link->stat = static_cast<struct horlo_srcstat *>(
        shmem_alloc(sizeof(struct horlo_srcstat), SHMEM_TAG_SRCS));
    if (link->stat)
        link->stat->idx = s->idx;
    // Appended at the tail to keep the order of adding.
    struct source_link **pp = &sources;
    while (*pp)
        pp = &(*pp)->next;
    *pp = link;
    return s;
}

struct source_link *SourceLink(const struct source *sid)
{
    for (struct source_link *l = sources; l; l = l->next)
        if (l->src == sid)
            return l;
    return nullptr;
}

// Only sets a mark. Record and link stay usable until source_housekeeping next runs, so a source
// can be deleted while the list is being walked.
void SourceDel(struct source *sid)
{
    if (sid)
        sid->flags |= SRC_F_DELETED;
}

void SourceDelta(struct source *sid, struct ts *ts, double delta, enum src_state_e state)
{
    char buf[30];
    if (!sid || !ts)
        return;
    const char *when = TsFormat(ts, buf);
    if (!std::isfinite(delta)) {
        // A NaN or infinity would stay in the timeline sums for good.
        Log(Lwarn, "SourceDelta(%s): measurement %f ignored", sid->name, delta);
        return;
    }
    // Whole seconds mean something only for a UTC source. For the others trunc keeps the signed
    // fraction: 2.75 becomes 0.75 and -2.75 becomes -0.75.
    sid->last_delta = state == SRC_UTC ? delta : delta - std::trunc(delta);
    Log(Lsource, "SourceDelta(%s), %s %12.9f (%12.9f) %s", sid->name, when, delta, delta,
        ref_name(state));
    sid->last_ts = *ts;
    TsNormalize(&sid->last_ts);
    sid->state = state;
    // Tells timer_kick that a sample waits. A second measurement before that kick replaces the
    // first, and the two count as one sample.
    sid->flags |= SRC_F_DELTA;
}

void SourceTick(struct source *sid, struct ts *ts, enum src_state_e state)
{
    if (!sid || !ts)
        return;
    double delta = 0;
    if (state == SRC_FRACTION) {
        // Normalizes the caller's own stamp, not a copy, because bt.frac is read from it next.
        TsNormalize(ts);
        delta = std::ldexp(static_cast<double>(static_cast<int64_t>(ts->ts.bt.frac)), -64);
    } else if (state == SRC_UTC) {
        struct timespec now = evUTCTime();
        struct ts second{};
        second.fmt = TS_TIMESPEC;
        second.ts.ts.sec = static_cast<int32_t>(now.tv_sec);
        second.ts.ts.nsec = 0;
        delta = TsDiff(&second, ts);
    }
    SourceDelta(sid, ts, delta, state);
}

void SourceRefid(struct source *sid, const void *refid)
{
    if (!sid || !refid)
        return;
    // Copies the full size of the field, so the caller must supply at least that many bytes.
    std::memcpy(sid->refid, refid, sizeof sid->refid);
    sid->flags |= SRC_F_PARAM;
}

void SourceParam(struct source *sid, enum src_param_e param, double val)
{
    if (!sid)
        return;
    switch (param) {
    case SRC_UPDATE_RATE:
        sid->update_rate = trunc_int(val);
        // Uses val before trunc_int: a rate of 16.5 needs window 5, if there are that many, where
        // 16 would fit window 4.
        sid->hist0 = source_hist0(val);
        break;
    case SRC_LOS_TIMEOUT:
        // One below the maximum, so that a deleted source can still be lost.
        sid->los_timeout = std::min(trunc_int(val), INT_MAX - 1);
        break;
    case SRC_VOTES: sid->votes = val; break;
    case SRC_DISPERSION: sid->dispersion = val; break;
    case SRC_DELAY: sid->delay = val; break;
    case SRC_STRATUM: sid->stratum = trunc_int(val); break;
    }
    sid->flags |= SRC_F_PARAM;
}

void timer_kick(struct source *sid)
{
    int tv = 0;
    // An empty slot gets the marker as its value; with tv at 0 it never enters the sum.
    double td = TIMELINE_MARKER;
    if (sid->flags & SRC_F_DELTA) {
        tv = 1;
        td = sid->last_delta;
        sid->flags &= ~SRC_F_DELTA;
        sid->los = 0;
    } else if (sid->los < INT_MAX) {
        // Stops at INT_MAX, since a signed overflow would be undefined.
        sid->los++;
    }
    uint32_t u = sid->tick;
    sid->tick += 2;
    // tick goes up by 2 from zero, so bit 0 is clear and timeline 0 is pushed at every kick. Each
    // further timeline needs one more low zero bit: tick 2 pushes only timeline 0, tick 4 pushes 0
    // and 1, tick 8 pushes 0 to 2. Timeline i thus advances once in 2^i kicks.
    for (int i = 0; i < NTIMELINE && !(u & 1); i++) {
        u >>= 1;
        timeline_push(sid->t[i], i, tv, td);
    }
}

void source_kick(struct source_link *l)
{
    struct source *s = l->src;
    // Both are read before timer_kick, which clears the flag and changes los.
    const bool sample = s->flags & SRC_F_DELTA;
    const bool was_lost = SourceLost(s);
    timer_kick(s);
    if (!l->stat)
        return;
    if (sample)
        l->stat->samples++;
    // Counts the change to lost, not every kick spent lost.
    if (!was_lost && SourceLost(s))
        l->stat->losses++;
}

void source_mark_deleted_lost(void)
{
    for (struct source_link *l = sources; l; l = l->next)
        if (l->src->flags & SRC_F_DELETED)
            l->src->los = l->src->los_timeout + 1;
}

void source_housekeeping(int stepped)
{
    struct source_link *next;
    for (struct source_link *l = sources; l; l = next) {
        // Saved first, as l may be deleted below.
        next = l->next;
        struct source *s = l->src;
        if (stepped)
            std::memset(s->t, 0, sizeof s->t);
        // A waiting SRC_F_DELTA is left alone; it belongs to timer_kick.
        s->flags &= ~(SRC_F_PARAM | SRC_F_NEW);
        if (s->flags & SRC_F_DELETED) {
            unlink_source(l);
            delete l;
            shmem_free(s);
        }
    }
}

void fini_source(evContext ctx)
{
    clockstate_stop(ctx);
    fini_tracking(ctx);
    if (started)
        ConfigDel(nullptr, "source");
    started = false;
    LogDeleteHandle(Lsource);
    Lsource = nullptr;
    while (sources) {
        struct source_link *l = sources;
        sources = l->next;
        // Frees the links only; the records remain in the status file.
        delete l;
    }
    next_idx = FIRST_IDX;
}

int source_source(evContext, FILE *f, void *, char **tok, int)
{
    // Only "table" as the sole argument gives the table; with a further word the normal detailed
    // listing is printed.
    if (tok && tok[0] && std::strcmp(tok[0], "table") == 0 && !tok[1]) {
        print_table(f);
        return 0;
    }
    for (struct source_link *l = sources; l; l = l->next)
        print_source(f, l->src, tok);
    return 0;
}

void init_source(evContext ctx)
{
    // Lets fini_source know that there is a command to remove.
    started = true;
    ClockSelect(ctx, nullptr);
    Lsource = LogNewHandle(Ldebug, "source");
    init_tracking(ctx);
    ConfigAdd(nullptr, "source", source_source, "Source selection");
    clockstate_start(ctx);
}

} // extern "C"
