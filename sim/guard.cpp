// The simulator installs its own platform table, so the daemon's code never
// reaches the machine's clock; this filter makes that hold even for a call
// that would bypass the table, which matters because CI runs as root.  In
// the same way horlosim's own socket calls keep the daemon on its simulated
// network, and a second filter keeps a call that bypasses them off the
// machine's.
#include "guard.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Numbers at and above this are the x32 ABI on x86_64: not ours, refused.
constexpr unsigned FOREIGN_ABI = 0x40000000U;

constexpr unsigned DENY = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Puts a filter on the calling thread and all it starts from then on; it
// cannot be taken off again.
bool install(struct sock_filter *filter, size_t n, std::string &error)
{
    struct sock_fprog prog = {static_cast<unsigned short>(n), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        error = strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool guard_real_clock(std::string &error)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, DENY),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FOREIGN_ABI, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_settime, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_settimeofday, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_adjtimex, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_adjtime, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, DENY),
    };
    return install(filter, sizeof filter / sizeof filter[0], error);
}

bool guard_real_network(std::string &error)
{
    constexpr unsigned NO_FAMILY = SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, DENY),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 4),
        // The family, the low half of the first argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_PACKET, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, NO_FAMILY),
    };
    return install(filter, sizeof filter / sizeof filter[0], error);
}

void guard_real_clock_or_exit(const char *prog)
{
    std::string error;
    if (!guard_real_clock(error)) {
        fprintf(stderr, "%s: cannot guard the real clock (%s); not running\n", prog, error.c_str());
        exit(1);
    }
}
