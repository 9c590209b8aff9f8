/* Loop filter state and the kernel clock interface.  pll_state is sent byte
 * for byte as the "PLL" record: packed, little-endian, 200 bytes. */
#ifndef HORLO_PLL_H
#define HORLO_PLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pll_state {
    double  y, ly, my, lmy, dy, ddy, sdy, ay, say;
    double  a, b, c, z;
    double  wa, wamin;
    int32_t j;
    double  mj;
    int32_t dl;
    int32_t zc;
    int32_t st;
    double  go3, t3, mj0, dl0, wa0, be, ce;
} __attribute__((packed));

extern struct pll_state pll_state;

double pll_math(double y);
double pll_poll(void);
void pll_reset(void);

struct timex;
void pll(double y);
void pllnone(void);
void pllstep(double d);
void kern_freq(double f);
void dump_timex(struct timex *tx);

extern int clock_step;
/* Seconds the daemon's own steps have moved the clock, in all: a module that
 * sees clock_step change knows from it by how much (0 for a step that was
 * refused or failed). */
extern double clock_stepped;
extern int pll_locked;

#ifdef __cplusplus
}
static_assert(sizeof(struct pll_state) == 200, "pll_state");
static_assert(__builtin_offsetof(struct pll_state, a) == 72, "a");
static_assert(__builtin_offsetof(struct pll_state, wa) == 104, "wa");
static_assert(__builtin_offsetof(struct pll_state, j) == 120, "j");
static_assert(__builtin_offsetof(struct pll_state, mj) == 124, "mj");
static_assert(__builtin_offsetof(struct pll_state, dl) == 132, "dl");
static_assert(__builtin_offsetof(struct pll_state, zc) == 136, "zc");
static_assert(__builtin_offsetof(struct pll_state, st) == 140, "st");
static_assert(__builtin_offsetof(struct pll_state, go3) == 144, "go3");
static_assert(__builtin_offsetof(struct pll_state, t3) == 152, "t3");
static_assert(__builtin_offsetof(struct pll_state, mj0) == 160, "mj0");
static_assert(__builtin_offsetof(struct pll_state, dl0) == 168, "dl0");
static_assert(__builtin_offsetof(struct pll_state, wa0) == 176, "wa0");
static_assert(__builtin_offsetof(struct pll_state, be) == 184, "be");
static_assert(__builtin_offsetof(struct pll_state, ce) == 192, "ce");
#endif
#endif
