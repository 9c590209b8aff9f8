/* The owner of the client socket of a loopback TCP connection. */
#ifndef HORLO_MAIN_PEER_OWNER_H
#define HORLO_MAIN_PEER_OWNER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user id owning the socket at the other end of the connected IPv4 TCP
 * socket fd, which must be a connection on this machine.  0, or -1 with
 * errno when the kernel does not know it. */
int peer_owner(int fd, uid_t *uid);

#ifdef __cplusplus
}
#endif
#endif
