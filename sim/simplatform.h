// The simulator's platform table: the clock entries of simclock and the
// PPS entries of simpps.  Nothing in it reaches the machine's clock or its
// PPS devices.
#ifndef HORLOSIM_SIMPLATFORM_H
#define HORLOSIM_SIMPLATFORM_H

#include "platform.h"

extern const struct platform_ops sim_platform;

#endif
