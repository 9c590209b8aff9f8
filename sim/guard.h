// Kernel-level guards for the machine's clock and its network.
#ifndef HORLOSIM_GUARD_H
#define HORLOSIM_GUARD_H

#include <string>

// From now on every system call that could set or steer the real-time
// clock fails with EPERM in this process, whoever makes it.  False, with
// error set, where the kernel offers no such filter.
bool guard_real_clock(std::string &error);
// From now on no internet or packet socket can be had in this process:
// socket() of AF_INET, AF_INET6 or AF_PACKET fails with EAFNOSUPPORT,
// whoever makes the call (the C library's own name lookups included).  For
// horlosim, whose network is simulated; false, with error set, where the
// kernel offers no such filter.
bool guard_real_network(std::string &error);
// The same for programs that must not run unguarded (tests, benchmarks):
// where the filter cannot be had, says so on standard error and exits 1.
void guard_real_clock_or_exit(const char *prog);

#endif
