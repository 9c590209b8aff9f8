/* The owner of the client socket of a loopback TCP connection. */
#ifndef HORLO_MAIN_PEER_OWNER_H
#define HORLO_MAIN_PEER_OWNER_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The user id owning the socket at the other end of the connected IPv4 TCP
 * socket fd, which must be a connection on this machine.  0, or -1 with
 * errno when the kernel does not know it or the socket is no longer
 * established and held by a process (ENOENT). */
int peer_owner(int fd, uid_t *uid);

/* Whether the peer of the connected IPv4 socket fd has an address of this
 * machine (true too when that cannot be told). */
bool peer_is_local(int fd);

#ifdef __cplusplus
}
#endif
#endif
