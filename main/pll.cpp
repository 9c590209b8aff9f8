// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
int clock_step = 0;
int pll_locked = 0;
struct logh *L_pll = nullptr;
void init_pll(evContext) {}
void pll(double) {}
void pllnone(void) {}
void pllstep(double) {}
void kern_freq(double) {}
void dump_timex(struct timex *) {}
}
