// The selection tick: once a second, 0.9 s past the UTC second, fold the
// measurements into the timelines, ask the selector which source to follow,
// advance the clock state machine and step, steer or hold the clock.
#include "internal.h"

#include <cstring>

extern "C" {
struct source *selsrc = nullptr;
struct source *sync_source = nullptr;
enum clk_state_e clk_state = NOSRC;
uint8_t sys_refid[4];
int sys_stratum;
int sys_precision;
double sys_delay;
double sys_dispersion;
}

namespace {

enum clk_state_e next_state = NOSRC;
clk_sel_t *clk_sel = nullptr;
evTimerID source_tid;
bool source_running = false;
int myclock_step;
struct horlo_shmem *ntp_shmem;
// Stand in for the status-file chunks when the segment cannot supply them,
// so the tick always has somewhere to publish its state.
struct horlo_shmem private_shmem;
struct horlo_sysstat *sys_stat;
struct horlo_sysstat private_sysstat;

// Once the time is known the machine never steps again; a clock the loop
// cannot hold (an oscillator beyond what the kernel frequency corrects)
// then drifts off while the state stays locked.  Beyond this bound for this
// many ticks in a row, its time is not served.
constexpr double SERVE_LIMIT = 0.128;
constexpr int FAR_TICKS = 10;

int far_ticks;        // ticks in a row with the newest sample beyond SERVE_LIMIT
bool far_reported;    // the warning of this episode has been given

bool in_state(const struct source *s, enum src_state_e st) { return s && s->state == st; }
// Nothing to follow counts as lost.
bool lost(const struct source *s) { return !s || SourceLost(s); }

// The newest sample of a source: slot 0 of its timeline hist0.
bool newest_sample(const struct source *s, double *val)
{
    if (!s)
        return false;
    const struct timeline &t = s->t[s->hist0];
    if (t.v[0] != 1 || leap_skip(t.d[0]))
        return false;
    *val = t.d[0];
    return true;
}

// What a step decision on the followed source's sample comes to.
enum class far { no, stepped, refused };

// Steps when the step policy says so; a step refused for its size leaves the
// sample unfollowed, one refused past the update limit is slewed.
far step_if_far(const struct source *fol)
{
    double y;
    if (!newest_sample(fol, &y))
        return far::no;
    switch (pllstep_decide(fol, y)) {
    case STEP_DO:
        pllstep(y);
        return far::stepped;
    case STEP_REFUSED:
        return far::refused;
    case STEP_NONE:
    case STEP_SLEW:
        break;
    }
    return far::no;
}

enum clk_state_e from_frac_switch(struct source *sel, struct source *fol)
{
    double y;
    if (!sel)
        return NOSRC;
    if (in_state(sel, SRC_UTC))
        return UTC_STEP;
    if (sel != fol || !in_state(sel, SRC_FRACTION))
        return NOSRC;
    if (!newest_sample(fol, &y))
        return FRAC_SWITCH;
    switch (step_if_far(fol)) {
    case far::stepped: return NOSRC;
    case far::refused: return FRAC_SWITCH;
    case far::no: break;
    }
    return FRAC_TRACK;
}

enum clk_state_e from_utc_step(struct source *sel, struct source *fol)
{
    double y;
    if (sel != fol || !in_state(fol, SRC_UTC) || lost(fol))
        return NOSRC;
    if (!newest_sample(fol, &y))
        return UTC_STEP;
    switch (step_if_far(fol)) {
    case far::stepped: return NOSRC;
    case far::refused: return UTC_STEP;
    case far::no: break;
    }
    return SRC_SWITCH;
}

enum clk_state_e transition(enum clk_state_e cur, struct source *sel, struct source *fol)
{
    switch (cur) {
    case NOSRC:
        if (in_state(sel, SRC_UTC))
            return UTC_STEP;
        if (in_state(sel, SRC_FRACTION))
            return FRAC_SWITCH;
        return NOSRC;
    case FRAC_SWITCH:
        return from_frac_switch(sel, fol);
    case FRAC_TRACK:
        if (lost(fol) || !sel)
            return NOSRC;
        if (in_state(sel, SRC_UTC))
            return UTC_STEP;
        return sel == fol ? FRAC_TRACK : NOSRC;
    case UTC_STEP:
        return from_utc_step(sel, fol);
    case SRC_SWITCH:
        if (!sel || lost(sel))
            return COAST;
        if (in_state(sel, SRC_FRACTION))
            return FRAC_LOCK;
        if (in_state(sel, SRC_UTC))
            return UTC_LOCK;
        return COAST;
    case UTC_LOCK:
        if (lost(fol) || !in_state(fol, SRC_UTC) || sel != fol)
            return SRC_SWITCH;
        return UTC_LOCK;
    case COAST:
        if (in_state(sel, SRC_UTC) || in_state(sel, SRC_FRACTION))
            return SRC_SWITCH;
        return COAST;
    case FRAC_LOCK:
        if (lost(fol) || sel != fol || !in_state(sel, SRC_FRACTION))
            return SRC_SWITCH;
        return FRAC_LOCK;
    }
    LOGASSERT("Illegal clock state %d", static_cast<int>(cur));
}

void set_refid(const void *refid) { std::memcpy(sys_refid, refid, sizeof sys_refid); }

// Actions of the state being entered or kept; true for the running states.
bool apply_actions(enum clk_state_e st)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    switch (st) {
    case NOSRC:
        sync_source = nullptr;
        set_refid(zero);
        return false;
    case FRAC_SWITCH:
        sync_source = selsrc;
        pll_reset();
        return false;
    case FRAC_TRACK:
        sync_source = selsrc;
        return true;
    case UTC_STEP:
        sync_source = selsrc;
        return false;
    case SRC_SWITCH:
        sync_source = selsrc;
        pll_reset();
        return false;
    case UTC_LOCK:
    case FRAC_LOCK:
        sync_source = selsrc;
        if (sync_source)
            set_refid(sync_source->refid);
        return true;
    case COAST:
        sync_source = nullptr;
        set_refid("LOCL");
        return false;
    }
    LOGASSERT("Illegal new clock state %d", static_cast<int>(st));
}

void discipline(bool running)
{
    double y;
    if (running && newest_sample(sync_source, &y)) {
        pllstep_update();
        pll(y);
        sys_delay = sync_source->delay;
        sys_dispersion = sync_source->dispersion + sync_source->t[sync_source->hist0].a;
        sys_stratum = sync_source->stratum + 1;
    } else {
        pllnone();
    }
}

// Only a sample says where the clock is: without one the count stays.
void watch_offset(void)
{
    double y;
    if (!newest_sample(sync_source, &y))
        return;
    if (y >= -SERVE_LIMIT && y <= SERVE_LIMIT) {
        far_ticks = 0;
        far_reported = false;
        return;
    }
    if (far_ticks < FAR_TICKS)
        far_ticks++;
    if (far_ticks >= FAR_TICKS && !far_reported) {
        Log(Lwarn, "clock offset %f s beyond 0.128 s, not serving time", y);
        far_reported = true;
    }
}

// The discipline as served, for readers of the status file.
void publish_sysstat(void)
{
    struct horlo_sysstat *st = sys_stat;
    st->ticks++;
    st->pll_locked = pll_locked;
    st->pll_stage = pll_state.st;
    st->leap = pll_locked ? 0 : 3;
    st->stratum = sys_stratum;
    st->precision = sys_precision;
    std::memcpy(st->refid, sys_refid, sizeof st->refid);
    st->selected = selsrc ? selsrc->idx : 0;
    st->steps = static_cast<uint32_t>(clock_step);
    // A tick without a fresh sample keeps the last one of the same source.
    double y;
    if (newest_sample(sync_source, &y)) {
        st->offset = y;
        st->offset_valid = 1;
    } else if (!sync_source) {
        st->offset = 0;
        st->offset_valid = 0;
    }
    st->frequency = pll_frequency;
    st->root_delay = sys_delay;
    st->root_dispersion = sys_dispersion;
    const struct timespec now = evUTCTime();
    st->tick_utc = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Next run at 0.900 s past a second of the system clock: the library adds
// one interval to the due time set here.
void rephase(evContext ctx, void *uap, struct timespec t0, struct timespec dt)
{
    const long u = evUTCTime().tv_nsec;
    const struct timespec back = evConsTime(0, u + NS_PER_SEC / 10); // 1 s + (u - 0.9 s)
    struct timespec due = evAddTime(evSubTime(t0, back), dt);
    if (evResetTimer(ctx, source_tid, source_timer, uap, due, evConsTime(1, 0)) != 0)
        LOGASSERT("evResetTimer(source_timer)");
}

} // namespace

extern "C" {

const char *state_name(enum clk_state_e st)
{
    switch (st) {
    case NOSRC: return "<nosrc>";
    case FRAC_SWITCH: return "<frac_switch>";
    case FRAC_TRACK: return "<frac_track>";
    case UTC_STEP: return "<utc_step>";
    case SRC_SWITCH: return "<src_switch>";
    case UTC_LOCK: return "<utc_lock>";
    case COAST: return "<coast>";
    case FRAC_LOCK: return "<frac_lock>";
    }
    return "<invalid>";
}

struct source *default_clock_selector(evContext, struct source *cur, enum clk_sel_e action)
{
    if (action != TICK)
        return nullptr;
    struct source *c = cur;
    for (struct source_link *l = sources; l; l = l->next) {
        struct source *s = l->src;
        if (SourceLost(s) || s->votes <= 0)
            continue;
        if (!c || s->state > c->state || (s->state == c->state && s->votes > c->votes))
            c = s;
    }
    return c && SourceLost(c) ? nullptr : c;
}

void ClockSelect(evContext ctx, clk_sel_t *func)
{
    if (clk_sel)
        clk_sel(ctx, nullptr, DEINIT);
    clk_sel = func ? func : default_clock_selector;
    clk_sel(ctx, nullptr, INIT);
}

void source_timer(evContext ctx, void *uap, struct timespec t0, struct timespec dt)
{
    rephase(ctx, uap, t0, dt);
    for (struct source_link *l = sources; l; l = l->next)
        source_kick(l);
    source_mark_deleted_lost();

    next_state = clk_state;
    selsrc = clk_sel ? clk_sel(ctx, sync_source, TICK) : nullptr;
    next_state = transition(clk_state, selsrc, sync_source);
    if (next_state != clk_state)
        Log(Lsource, "Clock state %s -> %s\n", state_name(clk_state), state_name(next_state));
    const bool running = apply_actions(next_state);

    clk_state = next_state;
    ntp_shmem->clockstate = clk_state;
    ntp_shmem->clocksource = sync_source ? static_cast<int32_t>(sync_source->idx) : 0;

    leap_tick();
    discipline(running);
    watch_offset();
    publish_sysstat();

    if (sync_source && (sync_source->flags & SRC_F_DELETED))
        LOGASSERT("deleting sync_source");
    source_housekeeping(clock_step != myclock_step);
    myclock_step = clock_step;
}

void clockstate_start(evContext ctx)
{
    if (evSetTimer(ctx, source_timer, nullptr, evConsTime(0, 0), evConsTime(1, 0),
                   &source_tid) != 0)
        LOGASSERT("evSetTimer(source_timer)");
    if (evConfigTimer(ctx, source_tid, "rate", 1) != 0)
        LOGASSERT("evConfigTimer(source_timer)");
    source_running = true;
    sys_precision = -29;
    if (!ntp_shmem)
        ntp_shmem = static_cast<struct horlo_shmem *>(
            shmem_alloc(sizeof(struct horlo_shmem), SHMEM_TAG_NTP));
    if (!ntp_shmem) {
        Log(Lwarn, "No status-file chunk for the system variables; kept in memory only");
        ntp_shmem = &private_shmem;
    }
    if (!sys_stat)
        sys_stat = static_cast<struct horlo_sysstat *>(
            shmem_alloc(sizeof(struct horlo_sysstat), SHMEM_TAG_SYS));
    if (!sys_stat)
        sys_stat = &private_sysstat;
}

struct horlo_shmem *clockstate_shmem(void) { return ntp_shmem; }

struct horlo_sysstat *clockstate_sysstat(void) { return sys_stat; }

int clockstate_far_off(void) { return far_ticks >= FAR_TICKS; }

void clockstate_stop(evContext ctx)
{
    if (source_running && evClearTimer(ctx, source_tid) != 0)
        LOGASSERT("evClearTimer(source_timer)");
    source_running = false;
    if (clk_sel)
        clk_sel(ctx, nullptr, DEINIT);
    clk_state = next_state = NOSRC;
    selsrc = sync_source = nullptr;
    clk_sel = nullptr;
    std::memset(sys_refid, 0, sizeof sys_refid);
    sys_stratum = 0;
    sys_delay = sys_dispersion = 0;
    myclock_step = clock_step;
    far_ticks = 0;
    far_reported = false;
    std::memset(&private_shmem, 0, sizeof private_shmem);
    ntp_shmem = nullptr; // the segment may have been started over
    sys_stat = nullptr;
    private_sysstat = {};
}

} // extern "C"
