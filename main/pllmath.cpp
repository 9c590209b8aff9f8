// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
struct pll_state pll_state;
void init_pllmath(evContext) {}
double pll_math(double) { return 0; }
double pll_poll(void) { return 0; }
void pll_reset(void) {}
}
