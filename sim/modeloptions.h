// Values of the key=value options of the simulated receivers and servers
// (--m12, --nmea, --ntp, and the real-time m12sim and nmeasim): a number
// within bounds, or a whole one.
#ifndef HORLOSIM_MODELOPTIONS_H
#define HORLOSIM_MODELOPTIONS_H

#include <string>

// The whole text is one finite number from lo to hi.
bool option_number(const std::string &v, double lo, double hi, double &out);
// The same, and a whole number.
bool option_whole(const std::string &v, double lo, double hi, long &out);

#endif
