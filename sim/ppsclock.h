// ppsclock: a reference clock that exists only in the simulator.
#ifndef HORLOSIM_PPSCLOCK_H
#define HORLOSIM_PPSCLOCK_H

#include "horlo.h"

// Registers the command "ppsclock"; the interface magic, or NULL when
// called a second time.
const char *ppsclock_init(evContext ctx);

#endif
