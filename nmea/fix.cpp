// What the sentences say: RMC (time, date, validity), ZDA (time, date), GGA
// and GNS (fix quality, satellites), GSA (fix mode).  RMC and ZDA name the
// second; the others only tell whether there is a fix to trust it by.
#include <stdlib.h>

#include "nmea.h"

namespace nmea {

namespace {

// The year the receiver's dates are taken nearest to (RMC's two digits).
int reference_year(const instance *ip)
{
    struct tm tm;
    gmtime_r(&ip->not_before, &tm);
    return tm.tm_year + 1900;
}

void set_fix(instance *ip, bool fix)
{
    if (fix == ip->fix)
        return;
    ip->fix = fix;
    if (!fix) {
        if (!ip->nofix_said)
            Log(Lwarn, "nmea %lu: the receiver has no fix, no samples until it has", ip->unit);
        ip->nofix_said = true;
    } else if (ip->nofix_said) {
        Log(Linfo, "nmea %lu: the receiver has a fix again", ip->unit);
        ip->nofix_said = false;
    }
}

// A second named by a sentence with a fix: moved out of an earlier GPS era
// if need be, then handed to the pulse matching.
void name_second(evContext ctx, instance *ip, const Date &d, const TimeOfDay &t,
                 struct timespec arrival)
{
    time_t second = utc_seconds(d, t);
    int eras = undo_week_rollover(&second, ip->not_before);
    if (eras > 0 && !ip->rollover_said) {
        Log(Lwarn, "nmea %lu: the receiver reports %04d-%02d-%02d, before %s: taken as %d x 1024 "
                   "weeks later (GPS week rollover)",
            ip->unit, d.year, d.mon, d.day, "its earliest possible date", eras);
        ip->rollover_said = true;
    }
    second_labelled(ctx, ip, second, arrival);
}

void take_rmc(evContext ctx, instance *ip, const Sentence &s, struct timespec arrival)
{
    if (s.fields.size() < 9)
        return;
    set_fix(ip, s.fields[1] == "A");
    TimeOfDay t;
    Date d;
    if (!ip->fix || !parse_time(s.fields[0], &t) ||
        !parse_ddmmyy(s.fields[8], reference_year(ip), &d))
        return;
    ip->date = d;
    name_second(ctx, ip, d, t, arrival);
}

void take_zda(evContext ctx, instance *ip, const Sentence &s, struct timespec arrival)
{
    if (s.fields.size() < 4)
        return;
    TimeOfDay t;
    Date d;
    if (!parse_time(s.fields[0], &t) || !parse_dmy(s.fields[1], s.fields[2], s.fields[3], &d))
        return;
    ip->date = d;
    // ZDA has no validity of its own: the fix of RMC, GGA or GSA stands.
    if (ip->fix)
        name_second(ctx, ip, d, t, arrival);
}

void take_gga(instance *ip, const Sentence &s)
{
    if (s.fields.size() < 7 || s.fields[5].empty())
        return;
    set_fix(ip, s.fields[5] != "0");
    ip->satellites = atoi(s.fields[6].c_str());
}

void take_gns(instance *ip, const Sentence &s)
{
    if (s.fields.size() < 7 || s.fields[5].empty())
        return;
    // One mode letter per constellation; "N" is no fix.
    set_fix(ip, s.fields[5].find_first_not_of('N') != std::string::npos);
    ip->satellites = atoi(s.fields[6].c_str());
}

void take_gsa(instance *ip, const Sentence &s)
{
    if (s.fields.size() < 2 || s.fields[1].empty())
        return;
    set_fix(ip, s.fields[1] != "1");
}

} // namespace

void take_sentence(evContext ctx, instance *ip, const Sentence &s, struct timespec arrival)
{
    ip->sentences++;
    if (s.type == "RMC")
        take_rmc(ctx, ip, s, arrival);
    else if (s.type == "ZDA")
        take_zda(ctx, ip, s, arrival);
    else if (s.type == "GGA")
        take_gga(ip, s);
    else if (s.type == "GNS")
        take_gns(ip, s);
    else if (s.type == "GSA")
        take_gsa(ip, s);
}

} // namespace nmea
