// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
struct source_link *sources = nullptr;
struct logh *Lsource = nullptr;
struct source *selsrc = nullptr;
struct source *sync_source = nullptr;
enum clk_state_e clk_state = NOSRC;
uint8_t sys_refid[4];
int sys_stratum, sys_precision;
double sys_delay, sys_dispersion;
void init_source(evContext) {}
struct source_link *SourceLink(const struct source *) { return nullptr; }
}
