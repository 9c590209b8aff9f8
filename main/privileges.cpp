// Running as an unprivileged user: root opens what needs root (port 123,
// the status file, the devices of the start-up files), then the process
// becomes the user and keeps only what a time daemon needs later on:
// setting the clock and binding the console's port.  The capability
// calls are the kernel's own (capset), so no library is needed.
#include "startup.h"
#include "internal.h"

#include <err.h>
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned KEPT_CAPS[] = {CAP_SYS_TIME, CAP_NET_BIND_SERVICE};

void set_capabilities()
{
    struct __user_cap_header_struct hdr{};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    for (unsigned cap : KEPT_CAPS) {
        data[cap / 32].effective |= 1u << (cap % 32);
        data[cap / 32].permitted |= 1u << (cap % 32);
    }
    if (syscall(SYS_capset, &hdr, data) < 0)
        err(1, "capset()");
}

} // namespace

extern "C" int may_set_clock(void)
{
    struct __user_cap_header_struct hdr{};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &hdr, data) < 0)
        return 0;
    return (data[CAP_SYS_TIME / 32].effective >> (CAP_SYS_TIME % 32)) & 1;
}

extern "C" void drop_privileges(const char *name)
{
    errno = 0;
    struct passwd *pw = getpwnam(name);
    if (!pw) {
        if (errno)
            err(1, "-u %s", name);
        errx(1, "-u %s: no such user", name);
    }
    if (pw->pw_uid == 0)
        return;
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
        err(1, "prctl(PR_SET_KEEPCAPS)");
    if (initgroups(pw->pw_name, pw->pw_gid) < 0)
        err(1, "initgroups(%s)", name);
    if (setgid(pw->pw_gid) < 0)
        err(1, "setgid(%u)", static_cast<unsigned>(pw->pw_gid));
    if (setuid(pw->pw_uid) < 0)
        err(1, "setuid(%u)", static_cast<unsigned>(pw->pw_uid));
    set_capabilities();
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        err(1, "prctl()");
    // Root is gone for good: a way back would undo all of this.
    if (setuid(0) == 0)
        errx(1, "-u %s: root could be regained", name);
}
