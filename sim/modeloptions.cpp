/*
 * Reads option text as a number within bounds, with the whole-number form built on the plain one;
 * on failure both return false and leave out unchanged.
 */
#include "modeloptions.h"

#include <cmath>
#include <cstdlib>

bool option_number(const std::string &v, double lo, double hi, double &out)
{
    char *end = nullptr;
    const double d = strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !std::isfinite(d) || d < lo || d > hi)
        return false;
    out = d;
    return true;
}

bool option_whole(const std::string &v, double lo, double hi, long &out)
{
    double d = 0;
    if (!option_number(v, lo, hi, d) || d != std::floor(d))
        return false;
    out = static_cast<long>(d);
    return true;
}
