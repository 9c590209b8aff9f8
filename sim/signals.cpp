// Signal kinds of the simulated pulse inputs.
#include "signals.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dcf77signal.h"
#include "eventlib.h"
#include "regular_file.h"
#include "simclock.h"
#include "simpps.h"

namespace {

// A lost source stays away for less than this from the start of the run.
constexpr double MAX_GAP_END = 366 * 86400.0;

using setup_fn = bool (*)(const pulse_input &in, unsigned long seed, std::string &error);

// A row of the kinds table: signal_register compares name with the kind given in --pps and hands
// the whole input to setup, which checks the arguments and registers the device.
struct signal_kind {
    const char *name;
    setup_fn setup;
};

// Reads the optional number `key` of `in` into v, keeping v's default.
bool number_arg(const pulse_input &in, const char *key, double lo, double hi, double &v,
                std::string &error)
{
    auto it = in.args.find(key);
    if (it == in.args.end())
        return true;
    // Both bounds are inclusive, and a NaN fails the comparisons and is refused. parse_number
    // writes straight into v, so after a failure v may hold the rejected value; callers give up on
    // false and do not use it.
    if (parse_number(it->second, v) && v >= lo && v <= hi)
        return true;
    char range[64];
    snprintf(range, sizeof range, " must lie in [%g, %g]: \"", lo, hi);
    error = "--pps " + in.path + ": " + key + range + it->second + "\"";
    return false;
}

// Refuses a key outside the kind's own list, so that a misspelt parameter is reported instead of
// silently leaving its default in force. The map is sorted, so of several unknown keys the
// alphabetically first one is named.
bool only_keys(const pulse_input &in, std::initializer_list<const char *> keys, std::string &error)
{
    for (const auto &[key, value] : in.args) {
        bool known = false;
        for (const char *k : keys)
            known = known || key == k;
        if (!known) {
            error = "--pps " + in.path + ": " + in.kind + " takes no \"" + key + "\"";
            return false;
        }
    }
    return true;
}

// Turns the 0-for-success result of a simpps call into the bool and error text used here. why
// names the step that failed.
bool registered(int rc, const pulse_input &in, const std::string &why, std::string &error)
{
    if (rc == 0)
        return true;
    error = "--pps " + in.path + ": " + why;
    return false;
}

bool setup_pulse(const pulse_input &in, unsigned long seed, std::string &error)
{
    // -1 marks lost and back as not given. The ranges below start at 0, so an argument that passes
    // number_arg cannot be mistaken for it.
    double width = 0.1, jitter = 0, dropout = 0, lost = -1, back = -1, delay = 0;
    if (!only_keys(in, {"width", "jitter", "dropout", "lost", "back", "delay"}, error) ||
        !number_arg(in, "delay", -0.4, 0.35, delay, error) ||
        !number_arg(in, "width", 1e-6, 0.9, width, error) ||
        !number_arg(in, "jitter", 0, 0.05, jitter, error) ||
        !number_arg(in, "dropout", 0, 1, dropout, error) ||
        !number_arg(in, "lost", 0, MAX_GAP_END, lost, error) ||
        !number_arg(in, "back", 0, MAX_GAP_END, back, error))
        return false;
    // Neither given leaves -1 and -1 and passes. lost=10 alone fails the first test,
    // lost=10,back=5 the second; equal values are accepted.
    if ((lost < 0) != (back < 0) || back < lost) {
        error = "--pps " + in.path + ": lost=T and back=T go together, back not before lost";
        return false;
    }
    // The device is added first because the delay, and the gap further down, are set on it by its
    // path.
    if (!registered(simpps_add_pulse(in.path.c_str(), width, jitter, dropout, seed), in,
                    "cannot set up the simulated device", error) ||
        !registered(simpps_pulse_delay(in.path.c_str(), delay), in, "cannot set up the delay", error))
        return false;
    if (lost < 0)
        return true;
    // Seconds after the start of the run, in true time.
    const struct timespec start = simclock_true();
    // Setup has to run after simclock_init and before simulated time moves, since the present true
    // time stands in for the start. With lost=3600,back=7200 the gap covers the second hour of the
    // run.
    return registered(simpps_pulse_gap(in.path.c_str(), evAddTime(start, evSecTime(lost)),
                                       evAddTime(start, evSecTime(back))),
                      in, "cannot set up the gap", error);
}

bool setup_dcf77(const pulse_input &in, unsigned long seed, std::string &error)
{
    // The defaults are the initialisers of dcf77_signal: number_arg writes into its fields
    // directly and leaves a field alone when its key is absent.
    dcf77_signal sig;
    if (!only_keys(in, {"ber", "drop", "extra", "jitter", "delay"}, error) ||
        !number_arg(in, "ber", 0, 1, sig.ber, error) || !number_arg(in, "drop", 0, 1, sig.drop, error) ||
        !number_arg(in, "extra", 0, 1, sig.extra, error) ||
        !number_arg(in, "jitter", 0, 0.05, sig.jitter, error) ||
        !number_arg(in, "delay", 0, 0.5, sig.delay, error))
        return false;
    return registered(simpps_add_dcf77(in.path.c_str(), sig, seed), in,
                      "cannot set up the simulated device", error);
}

// The seed goes unnamed because a replayed file draws no random numbers here.
bool setup_file(const pulse_input &in, unsigned long, std::string &error)
{
    if (!only_keys(in, {"file"}, error))
        return false;
    auto it = in.args.find("file");
    if (it == in.args.end()) {
        error = "--pps " + in.path + ": want file=EDGES";
        return false;
    }
    // A FIFO would hold the simulator in open, a device feed it forever.
    const char *why = nullptr;
    int fd = open_regular(it->second.c_str(), &why);
    if (fd < 0) {
        error = "--pps " + in.path + ": " + it->second + ": " + why;
        return false;
    }
    // The descriptor served only to check the path and get a precise reason for a failure;
    // simpps_add_file is given the path, not the descriptor.
    close(fd);
    return registered(simpps_add_file(in.path.c_str(), it->second.c_str()), in,
                      it->second + ": not a file of pulse edges, one pulse a line: "
                      "\"assert-s .assert-ns seq clear-s .clear-ns seq\"",
                      error);
}

constexpr signal_kind kinds[] = {
    {"pulse", setup_pulse},
    {"dcf77", setup_dcf77},
    {"file", setup_file},
};

} // namespace

bool signal_register(const pulse_input &in, unsigned long seed, std::string &error)
{
    for (const auto &k : kinds)
        if (in.kind == k.name)
            return k.setup(in, seed, error);
    // Reached when no row matched. The list follows the table, giving "pulse, dcf77, file", so a
    // new row shows up in the message by itself.
    std::string names;
    for (const auto &k : kinds)
        names += std::string(names.empty() ? "" : ", ") + k.name;
    error = "--pps " + in.path + ": unknown signal \"" + in.kind + "\" (known: " + names + ")";
    return false;
}
