// Network I/O is not simulated: the simulator's own socket() refuses the
// internet families, so an NTP instance behaves as one whose socket could
// not be opened, telnet cannot listen, and no real port is ever bound --
// whatever the configuration says.  Being defined in the executable, this
// definition is the one every part of the daemon's code binds to.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

namespace {

using socket_fn = int (*)(int, int, int);

socket_fn real_socket()
{
    static socket_fn fn = reinterpret_cast<socket_fn>(dlsym(RTLD_NEXT, "socket"));
    return fn;
}

} // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain == AF_INET || domain == AF_INET6 || domain == AF_PACKET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    socket_fn fn = real_socket();
    if (!fn) {
        errno = ENOSYS;
        return -1;
    }
    return fn(domain, type, protocol);
}
