// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
void init_load(evContext) {}
}
