// horlosim's kernel guard of the machine's network: once it is in place no
// internet or packet socket can be had, even by a call that bypasses the
// simulator's own socket calls, while the local families still work.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "guard.h"

namespace {

// In a child, as the filter stays for the life of a process: which of the
// families could open a socket after the guard, as bits of the exit status.
TEST(GuardNetwork, NoInternetOrPacketSocketOnlyLocalOnes)
{
    struct family {
        int domain, type;
        bool allowed;
    } families[] = {
        {AF_INET, SOCK_DGRAM, false},
        {AF_INET6, SOCK_DGRAM, false},
        {AF_INET, SOCK_STREAM, false},
        {AF_PACKET, SOCK_RAW, false},
        {AF_UNIX, SOCK_STREAM, true},
        {AF_NETLINK, SOCK_DGRAM, true},
    };
    constexpr int N = sizeof families / sizeof families[0];
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string error;
        if (!guard_real_network(error))
            _exit(255);
        int opened = 0;
        for (int i = 0; i < N; i++) {
            // The system call itself, as the C library's own code makes it.
            long fd = syscall(SYS_socket, families[i].domain, families[i].type,
                              families[i].domain == AF_NETLINK ? NETLINK_ROUTE : 0);
            if (fd >= 0) {
                opened |= 1 << i;
                close(int(fd));
            } else if (errno != EAFNOSUPPORT) {
                _exit(254);
            }
        }
        _exit(opened);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int opened = WEXITSTATUS(status);
    ASSERT_NE(opened, 255) << "no seccomp filter here";
    ASSERT_NE(opened, 254) << "refused with another error than EAFNOSUPPORT";
    for (int i = 0; i < N; i++)
        EXPECT_EQ((opened >> i & 1) != 0, families[i].allowed) << "family " << families[i].domain;
}

} // namespace
