// horlosim's Oncore M12: the receiver model behind the serial path the
// configuration names ("--m12 PATH[:key=value,...]"), in simulated time.
// The path names a simulated serial line (nothing is made on disk), matched
// as the daemon's "serial" line spells it; the model drives its far end.
// With pps=DEV the receiver's 1 PPS feeds the simulated pulse input DEV.
#ifndef HORLOSIM_M12LINE_H
#define HORLOSIM_M12LINE_H

#include <stdio.h>

#include <string>

#include "eventlib.h"

// Sets up one receiver from the text of --m12, before the daemon starts;
// false with error set when the text or the path will not do.
bool m12_line_add(const std::string &arg, unsigned long seed, std::string &error);
// Starts the receivers' seconds and their reading of the line.
void m12_line_start(evContext ctx);
// Summary lines of the receivers, "key: value".
void m12_line_summary(FILE *f);

#endif
