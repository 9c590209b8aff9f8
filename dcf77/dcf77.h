// The DCF77 reference clock: a long-wave receiver's second pulses on a PPS
// input, classified into bits, decoded into time and date, and reported as
// the pulse phase of a source.  Private to the module; the built-in copy
// and the plug-in horlo.dcf77 are compiled from the same files.
//
// Bit values throughout the module: -1 a zero bit (100 ms pulse), +1 a one
// bit (200 ms pulse), 0 no information (no accepted pulse in that second,
// or a position with no expected value).
#ifndef HORLO_DCF77_H
#define HORLO_DCF77_H

#include <stdint.h>
#include <sys/queue.h>
#include <time.h>

#include "horlo.h"

// Everything of the module lives in this namespace, so that the built-in
// copy never meets a same-named global of the daemon or of another module.
namespace dcf77mod {

constexpr int DCF77_SLOTS = 60;      // second slots of the ring buffers
constexpr int DCF77_POSITIONS = 59;  // timegram positions with a bit (0-58)
constexpr int DCF77_PREAMBLE = 15;   // positions 0-14, not decoded
constexpr int DCF77_FIELDS = 17;
constexpr int DCF77_GROUPS = 4;      // parity groups; 0 is never read
constexpr int DWHIST_BINS = 71;      // pulse widths, 5 ms a bin
constexpr int DTHIST_BINS = 61;      // pulse intervals, 1 s a bin
constexpr double DWHIST_BIN = 0.005;
// Reason texts and elimination lists are built in buffers of this size.
constexpr size_t DCF77_TEXT = 1024;
// All 60 alignments.
constexpr uint64_t ALL_ALIGNMENTS = (uint64_t{1} << DCF77_SLOTS) - 1;

// Decoder states; the values are shown in logs.  Any int is a value of the
// type, so that a request for an unknown state can be named and refused.
enum state : int {
    DCF_UNCONFIG = 0,
    DCF_INIT = 1,
    DCF_SEARCH = 2,
    DCF_MINUTE = 3,
    DCF_HOUR = 4,
    DCF_DAY = 5,
    DCF_SYNC = 6,
    DCF_LOCK = 7,
};

// Which of the two sampling instants of a second the timer heads for.
enum timer_phase { SHORT = 0, LONG = 1 };

// One receiver instance.  Created as a copy of `defaults`, freed by dcf77_fini.
struct dcf77 {
    TAILQ_ENTRY(dcf77) next;
    unsigned long unit;
    struct ppsdev *pps;
    struct source *sid;
    // Parameters (the "tweak" sub-command).
    double max_gap;           // s: intervals this long skip the jitter test
    double max_jitter;        // ratio to a whole number of seconds
    double low_zero;          // s: pulse widths [low_zero, high_zero) are zero bits
    double high_zero;
    double low_one;           // s: pulse widths [low_one, high_one) are one bits
    double high_one;
    double disproof;          // contradictions that rule out an alignment
    double timeout;           // s since t0 before the decoder restarts
    double squelch;           // tolerated share of silent seconds in the search
    double ts_zero;           // s after the leading edge: first sampling instant
    double ts_one;            // s after the leading edge: second sampling instant
    double propagation_delay; // s, shown only
    double lockbits;          // agreeing bits that declare lock
    double untrack;           // disagreeing bits that end tracking
    double delay;             // s, subtracted from every phase measurement
    int preamble[DCF77_PREAMBLE];
    struct timespec sample_zero;
    struct timespec sample_one;
    enum state state;
    evTimerID tid;
    enum timer_phase timer_state;
    // [0] leading and [1] trailing edge of the latest pulse, [2] leading
    // edge of the last accepted pulse.
    struct ts ts[3];
    int missing;
    int minute;               // slot of timegram second 0 once found
    int field[DCF77_FIELDS];
    int parity[DCF77_GROUPS];
    time_t guess_t;
    struct tm guess_tm;
    unsigned int dwhist[DWHIST_BINS];
    unsigned int dthist[DTHIST_BINS];
    int shiftreg[DCF77_SLOTS];
    int shiftprev[DCF77_SLOTS];
    int shiftlast[DCF77_SLOTS];
    int lasti;
    // The system-clock second of the slot being handed to the decoder: the
    // nearest second of its pulse's leading edge, less the seconds still to
    // come for a filled-in slot.  Every whole second the decoder derives
    // (delta, the expected timegram) counts from it, never from the time
    // the slot happens to be processed.
    time_t slot_t;
    time_t found;             // slot_t of the search's "Found"
    int target;
    uint64_t candidate;
    uint64_t possible;
    time_t t0;
    int noise;
    int synth[DCF77_SLOTS];
    int corr[DCF77_SLOTS];
    int match;
    int fail;
    int tracked;              // seconds compared with synth since the decode, up to 60
    time_t delta;             // whole seconds, DCF77 time minus system time
    int clock_step;
    double stepped;           // clock_stepped as this instance last saw it
    // A leap second: announced (bit 19) in the latest tracked minute, and
    // inserted as the 61st second of the minute being tracked.
    int leap_announced;
    int leap_pending;
};

TAILQ_HEAD(dcf77_list, dcf77);

// One row of the timegram template, per position 0-58.
struct dcf77_template {
    int midnight;  // 1 where the bit is a one at 23:59 (positions 21-34)
    int field;     // index into dcf77.field, 0 none
    int weight;    // added to the field for a one bit
    int parity;    // parity group: 1 minute, 2 hour, 3 date, 0 none
};

// ---- dcf77.cpp: initialisation, instances, commands ----
// Undoes dcf77_init (horlo.h) and everything the instances took.
extern "C" void dcf77_fini(evContext ctx);
extern struct dcf77 defaults;
extern struct dcf77_list dcf77_head;
extern struct configlist *dcf77_cfl;
extern struct logh *l_debug;
extern struct logh *l_filter;
extern struct logh *l_msg;
struct dcf77 *dcf77_instance(evContext ctx, unsigned long unit, int create);
int dcf77_dcf77(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int dcf77_pps(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int dcf77_tweak(evContext ctx, FILE *f, void *priv, char **tok, int flag);
int dcf77_hist(evContext ctx, FILE *f, void *priv, char **tok, int flag);
void dcf77_showparam(FILE *f, const struct dcf77 *ip);

// ---- pulses.cpp: the sampling timer, classification, interval filter ----
void dcf77_timer(evContext ctx, void *uap, struct timespec due, struct timespec inter);
// A pulse width from the difference of its two stamps, rounded to the
// nanoseconds the stamps are made of.
double dcf77_width(double diff);
// Pulse class by width: -2 too short, -1 zero bit, 0 in between, +1 one
// bit, +2 too long.
int dcf77_class(const struct dcf77 *ip, double width);
// Histogram bins of a width and an interval; -1 for no bin.
int dcf77_width_bin(double width);
int dcf77_interval_bin(double dt);

// ---- timegram.cpp: the decoding state machine ----
const char *state_name(enum state st);
void dcf77_change_state(struct dcf77 *ip, enum state newstate);
void dcf77_addpulse(evContext ctx, struct dcf77 *ip, int sec, int cls);
void dcf77_search(struct dcf77 *ip, int sec, int cls);
void dcf77_timegram(struct dcf77 *ip, int sec);
void dcf77_track(struct dcf77 *ip, int sec, int cls);
void dcf77_synth(struct dcf77 *ip, time_t t);
// The daemon stepped the clock by `by` seconds: the decoder keeps what it
// has, moved with the clock, or restarts when it has nothing yet.
void dcf77_follow_step(struct dcf77 *ip, double by);
// The pulses' nearest system second moved by `shift` against the slots: a
// step, or a phase that crossed the half second.  Everything by slot moves
// with it, and delta the other way.
void dcf77_move_slots(struct dcf77 *ip, time_t shift);
char dcf77_pulsechar(int j);
const char *dcf77_pulsetrain(const int *r, int off);

// ---- blameallocation.cpp: the bit-allocation check ----
extern const struct dcf77_template templ[DCF77_POSITIONS];
// Counts the contradictions of alignment `offset`, at most `limit`; `why`
// is a DCF77_TEXT buffer for the reason codes.
int blameallocation(struct dcf77 *ip, int offset, int limit, char *why);
int check2f(int f1, int f2, int low, int high, int *val);

// ---- text.cpp: bounded log texts ----
// Appends to the text in `buf` (of `size` bytes); what does not fit is cut
// and the end of the text marked with TEXT_CUT.
void dcf77_textf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
constexpr const char TEXT_CUT[] = " ...";

} // namespace dcf77mod

#endif
