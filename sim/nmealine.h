// horlosim's NMEA GPS receiver: the model behind the serial path the
// configuration names ("--nmea PATH[:key=value,...]"), in simulated time.
// With pps=DEV its 1 PPS feeds the simulated pulse input DEV.
#ifndef HORLOSIM_NMEALINE_H
#define HORLOSIM_NMEALINE_H

#include <stdio.h>

#include <string>

#include "eventlib.h"

// Sets up one receiver from the text of --nmea, before the daemon starts;
// false with error set when the text or the path will not do.
bool nmea_line_add(const std::string &arg, unsigned long seed, std::string &error);
// Starts the receivers' seconds.
void nmea_line_start(evContext ctx);
// Summary lines of the receivers, "key: value".
void nmea_line_summary(FILE *f);

#endif
