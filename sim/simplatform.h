// The simulator's platform table: the clock entries of simclock, the PPS
// entries of simpps and the serial entries of simserial.  Nothing in it
// reaches the machine's clock, its PPS devices or its serial ports.
#ifndef HORLOSIM_SIMPLATFORM_H
#define HORLOSIM_SIMPLATFORM_H

#include "platform.h"

extern const struct platform_ops sim_platform;

#endif
