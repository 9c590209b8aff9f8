// shmview -p: the NTP partner table, one line per slot in use, for hosts of
// either family.
#include "shmview.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

void shmview_print_partner(FILE *f, const char *file, const struct partner *p)
{
    if (!(p->generation & 1))
        return; // free
    char addr[INET6_ADDRSTRLEN] = "?";
    char where[INET6_ADDRSTRLEN + 8];
    if (p->family == AF_INET6) {
        inet_ntop(AF_INET6, p->address, addr, sizeof addr);
        snprintf(where, sizeof where, "[%s]:%u", addr, ntohs(p->port));
    } else {
        // The IPv4 layout, which every slot of an IPv4 host also fills.
        struct in_addr a;
        std::memcpy(&a, &p->addr.addr, sizeof a);
        inet_ntop(AF_INET, &a, addr, sizeof addr);
        snprintf(where, sizeof where, "%s:%u", addr, ntohs(p->addr.port));
    }
    fprintf(f, "%s Partner %-46s generation %u last %d version %u mode %u stratum %u\n", file,
            where, p->generation, p->last, p->packet.version, p->packet.mode, p->packet.stratum);
}
