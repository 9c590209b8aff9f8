/* The "<module> $unit ..." command of the reference-clock modules whose
 * instances are numbered units (nmea, shm, pps): the unit number, asking
 * without creating, "no <module> $unit" removing it, and the small word
 * parsers their sub-commands share.  Header-only: nothing here is a symbol
 * of horlod. */
#ifndef HORLO_REFCLOCK_UNITS_H
#define HORLO_REFCLOCK_UNITS_H

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "horlo.h"

namespace refclock {

// Units 0 to this: enough for any box, small enough for a source name.
constexpr unsigned long MAX_UNIT = 255;

// The whole word as a finite number.
inline bool finite_number(const char *word, double *v)
{
    if (!word)
        return false;
    char *end = nullptr;
    errno = 0;
    double d = strtod(word, &end);
    if (end == word || *end != '\0' || errno != 0 || !isfinite(d))
        return false;
    *v = d;
    return true;
}

// Prints a sub-command's syntax: 0 when help was asked for, -1 otherwise.
inline int usage(FILE *f, int flag, const char *text)
{
    ConfigHelp(f, text);
    return (flag & CFG_HELP) ? 0 : -1;
}

// The instances of one module, newest first.  An instance type has `next`
// and `unit` members.
template <class Instance> struct Units {
    Instance *head = nullptr;

    Instance *find(unsigned long unit) const
    {
        for (Instance *ip = head; ip; ip = ip->next)
            if (ip->unit == unit)
                return ip;
        return nullptr;
    }
    void add(Instance *ip)
    {
        ip->next = head;
        head = ip;
    }
    void unlink(Instance *ip)
    {
        Instance **pp = &head;
        while (*pp && *pp != ip)
            pp = &(*pp)->next;
        if (*pp)
            *pp = ip->next;
    }
};

// What a module gives the shared command.
template <class Instance> struct UnitCommand {
    const char *name;            // "nmea"
    const char *syntax;          // help text without a unit
    struct configlist *cfl;      // the sub-commands
    bool bare_unit_creates;      // "<name> $unit" alone makes the instance
    Instance *(*create)(evContext ctx, unsigned long unit);
    void (*destroy)(evContext ctx, Instance *ip);
    void (*show)(FILE *f, const Instance *ip);
};

// The command handler's body.  Asking ("help", "?", "show") never creates
// an instance: the sub-commands get a null instance for help.
template <class Instance>
int unit_command(evContext ctx, FILE *f, char **tok, int flag, Units<Instance> &units,
                 const UnitCommand<Instance> &c)
{
    if (!tok[0]) {
        if (flag & CFG_HELP) {
            ConfigHelp(f, c.syntax);
            return 0;
        }
        if (flag & CFG_SHOW) {
            for (Instance *ip = units.head; ip; ip = ip->next)
                c.show(f, ip);
            return 0;
        }
        fprintf(f, "Specify %s unit number\n", c.name);
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long unit = strtoul(tok[0], &end, 0);
    if (errno != 0 || end == tok[0] || *end != '\0' || tok[0][0] == '-' || unit > MAX_UNIT) {
        fprintf(f, "%s unit number: 0 to %lu\n", c.name, MAX_UNIT);
        return -1;
    }
    Instance *ip = units.find(unit);
    if (flag & (CFG_HELP | CFG_SHOW)) {
        if (!ip && !(flag & CFG_HELP)) {
            fprintf(f, "%s %lu: no such instance\n", c.name, unit);
            return -1;
        }
        if (!tok[1] && !(flag & CFG_HELP)) {
            c.show(f, ip);
            return 0;
        }
        return ConfigCall(c.cfl, ctx, f, ip, tok + 1, flag);
    }
    if ((flag & CFG_NEGATE) && !tok[1]) {
        if (ip) {
            units.unlink(ip);
            c.destroy(ctx, ip);
        }
        return 0;
    }
    if (!ip) {
        if (!(ip = c.create(ctx, unit)))
            return ENOMEM;
        units.add(ip);
    }
    if (!tok[1] && c.bare_unit_creates)
        return 0;
    return ConfigCall(c.cfl, ctx, f, ip, tok + 1, flag);
}

// Forgets every instance (the module's finaliser).
template <class Instance>
void destroy_all(evContext ctx, Units<Instance> &units, void (*destroy)(evContext, Instance *))
{
    while (Instance *ip = units.head) {
        units.head = ip->next;
        destroy(ctx, ip);
    }
}

} // namespace refclock

#endif
