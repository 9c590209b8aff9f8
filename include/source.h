/* Source registry: one record per time source, resident in the status file.
 * The record is a file format (2472 bytes, packed, little-endian, 32-bit
 * pointer slots).  On a 64-bit build the pointer slots stay zero and the
 * process keeps its links in a struct source_link beside each record. */
#ifndef HORLO_SOURCE_H
#define HORLO_SOURCE_H

#include <stdint.h>
#include "eventlib.h"
#include "timestamp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum src_state_e {
    SRC_INVALID = 1,
    SRC_LOS = 2,
    SRC_FREQUENCY = 3,
    SRC_FRACTION = 4,
    SRC_UTC = 5,
};

enum src_param_e {
    SRC_UPDATE_RATE = 0,
    SRC_LOS_TIMEOUT = 1,
    SRC_VOTES = 2,
    SRC_DISPERSION = 3,
    SRC_DELAY = 4,
    SRC_STRATUM = 5,
};

/* source.flags */
#define SRC_F_DELTA   1U /* a measurement arrived since the last tick */
#define SRC_F_PARAM   2U /* a parameter or the refid changed */
#define SRC_F_NEW     4U /* created since the last tick */
#define SRC_F_DELETED 8U /* released at the end of the next tick */

#define NTIMELINE 20
#define TIMELINE_SLOTS 8
/* Value of an invalid slot; no computation reads it. */
#define TIMELINE_MARKER (-20011966.999)

struct timeline {
    int32_t v[TIMELINE_SLOTS];
    double  d[TIMELINE_SLOTS];
    double  s;
    int32_t n;
    double  a;
} __attribute__((packed));

struct source {
    uint32_t idx;
    char     name[32];
    uint32_t list[2];         /* pointer slots of the 32-bit layout: zero */
    uint32_t flags;
    uint32_t state;           /* enum src_state_e */
    int32_t  update_rate;
    int32_t  los_timeout;
    double   votes;
    double   dispersion;
    double   delay;
    double   limit;
    int32_t  last_sample;
    int32_t  stratum;
    uint8_t  refid[4];
    uint32_t tick;
    double   jitter;
    double   last_delta;
    struct ts last_ts;
    int32_t  los;
    int32_t  hist0;
    struct timeline t[NTIMELINE];
    uint32_t clk_sel;         /* pointer slot of the 32-bit layout: zero */
} __attribute__((packed));

struct horlo_srcstat;

/* Private data of the installed clock selector for one source. */
struct clockselect;

/* The process's companion of a record: registry order and selector data. */
struct source_link {
    struct source_link *next;
    struct source *src;
    struct clockselect *clk_sel;
    struct horlo_srcstat *stat;   /* the source's counters chunk, or NULL */
};

/* The registry, in order of SourceAdd. */
extern struct source_link *sources;

struct source *SourceAdd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void SourceDel(struct source *sid);
void SourceDelta(struct source *sid, struct ts *ts, double delta, enum src_state_e state);
void SourceTick(struct source *sid, struct ts *ts, enum src_state_e state);
void SourceRefid(struct source *sid, const void *refid);
void SourceParam(struct source *sid, enum src_param_e param, double val);
/* The source's word on the next leap second: +1 a second inserted, -1 one
 * deleted, 0 none, at the end of the UTC day that ends at `end` (the POSIX
 * second right after the leap), or with end 0 at the end of this month. */
void SourceLeap(struct source *sid, int leap, time_t end);
/* The companion of a registered record, or NULL. */
struct source_link *SourceLink(const struct source *sid);
static inline int SourceLost(const struct source *s) { return s->los > s->los_timeout; }

/* Clock state machine and selection. */
enum clk_state_e {
    NOSRC = 1,
    FRAC_SWITCH = 2,
    FRAC_TRACK = 3,
    UTC_STEP = 4,
    SRC_SWITCH = 5,
    UTC_LOCK = 6,
    COAST = 7,
    FRAC_LOCK = 8,
};

enum clk_sel_e { INIT = 0, TICK = 1, DEINIT = 2 };

typedef struct source *clk_sel_t(evContext ctx, struct source *cur, enum clk_sel_e action);

void ClockSelect(evContext ctx, clk_sel_t *func);
/* The leap indicator to serve: 1 on the day a second is inserted at its
 * end, 2 on one whose last second is deleted, else 0. */
int ClockLeapIndicator(void);
/* The leap second the kernel was told to apply at `end` (the POSIX second
 * right after it): +1 inserted, -1 deleted, 0 none; while armed and after. */
int ClockLeapApplied(time_t end);
struct source *default_clock_selector(evContext ctx, struct source *cur, enum clk_sel_e action);

extern struct source *selsrc;
extern enum clk_state_e clk_state;
extern uint8_t sys_refid[4];
extern int sys_stratum;
extern int sys_precision;
extern double sys_delay;
extern double sys_dispersion;

#ifdef __cplusplus
}
static_assert(sizeof(struct timeline) == 116, "timeline");
static_assert(__builtin_offsetof(struct timeline, d) == 32, "timeline.d");
static_assert(__builtin_offsetof(struct timeline, s) == 96, "timeline.s");
static_assert(__builtin_offsetof(struct timeline, n) == 104, "timeline.n");
static_assert(__builtin_offsetof(struct timeline, a) == 108, "timeline.a");
static_assert(sizeof(struct source) == 2472, "source record");
static_assert(__builtin_offsetof(struct source, name) == 4, "name");
static_assert(__builtin_offsetof(struct source, list) == 36, "list");
static_assert(__builtin_offsetof(struct source, flags) == 44, "flags");
static_assert(__builtin_offsetof(struct source, state) == 48, "state");
static_assert(__builtin_offsetof(struct source, update_rate) == 52, "update_rate");
static_assert(__builtin_offsetof(struct source, los_timeout) == 56, "los_timeout");
static_assert(__builtin_offsetof(struct source, votes) == 60, "votes");
static_assert(__builtin_offsetof(struct source, dispersion) == 68, "dispersion");
static_assert(__builtin_offsetof(struct source, delay) == 76, "delay");
static_assert(__builtin_offsetof(struct source, limit) == 84, "limit");
static_assert(__builtin_offsetof(struct source, last_sample) == 92, "last_sample");
static_assert(__builtin_offsetof(struct source, stratum) == 96, "stratum");
static_assert(__builtin_offsetof(struct source, refid) == 100, "refid");
static_assert(__builtin_offsetof(struct source, tick) == 104, "tick");
static_assert(__builtin_offsetof(struct source, jitter) == 108, "jitter");
static_assert(__builtin_offsetof(struct source, last_delta) == 116, "last_delta");
static_assert(__builtin_offsetof(struct source, last_ts) == 124, "last_ts");
static_assert(__builtin_offsetof(struct source, los) == 140, "los");
static_assert(__builtin_offsetof(struct source, hist0) == 144, "hist0");
static_assert(__builtin_offsetof(struct source, t) == 148, "t");
static_assert(__builtin_offsetof(struct source, clk_sel) == 2468, "clk_sel");
#endif
#endif
