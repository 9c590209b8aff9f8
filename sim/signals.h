// The kinds of signal a simulated pulse input can carry.  Each kind checks
// the parameters given with --pps and registers the device with simpps; a
// new kind (a DCF77 transmitter, a GPS receiver's PPS) is one more row in
// the table of signals.cpp.
#ifndef HORLOSIM_SIGNALS_H
#define HORLOSIM_SIGNALS_H

#include <string>

#include "scenario.h"

// Registers the device of `in`.  `seed` is this input's own seed, derived
// from the scenario's.  Returns false with error set on bad parameters.
bool signal_register(const pulse_input &in, unsigned long seed, std::string &error);

#endif
