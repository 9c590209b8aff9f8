/* What every fuzz target of the daemon shares: the guard on the machine's
 * clock, a platform that never reaches the kernel clock or a pulse device,
 * a private working directory, simulated time and one event context. */
#ifndef HORLO_FUZZENV_H
#define HORLO_FUZZENV_H

#include "eventlib.h"

#include <sys/timepps.h>

#include <stdio.h>

#include <initializer_list>

/* The one path the fuzz platform opens as a pulse input. */
#define FUZZ_PPS_PATH "fuzz-pps"

/* Refuses to run outside the sandbox of tests/fuzz/run.sh (a network
 * namespace with only loopback and a read-only file system), then installs
 * the clock guard and the fuzz platform, changes into a fresh private
 * directory below $TMPDIR, points the status file there, enables simulated
 * time and creates the event context.  Exits 1 when any of it fails. */
evContext fuzz_env_init(void);

/* The places of the daemon's parts for init_subsystems: the status file
 * and the LED directory in the private directory. */
const struct daemon_settings *fuzz_env_settings(void);

/* The private directory (absolute) and a stream that discards output. */
const char *fuzz_env_dir(void);
FILE *fuzz_env_sink(void);

/* Writes `len` bytes to a file of the private directory, replacing it;
 * returns its path (valid until the next call with the same name). */
const char *fuzz_env_file(const char *name, const void *data, size_t len);

/* Runs one command line of the given words; exits 1 when it fails. */
void fuzz_env_command(evContext ctx, std::initializer_list<const char *> words);

/* Runs the loop in simulated time for `seconds`; what it left undone
 * waits for the next input. */
void fuzz_env_run(evContext ctx, double seconds);

/* The fuzz platform: a simulated UTC clock that a step or frequency change
 * moves, and one pulse input at FUZZ_PPS_PATH with every capability whose
 * fetch returns the event set here. */
void fuzz_platform_install(void);
void fuzz_platform_set_pulse(const pps_info_t *info);

#endif
