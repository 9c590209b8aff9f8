// The ceiling for an NTP server's cost per answer: a stateless responder on
// UDP port 123 of 127.0.0.1, one thread, batches of datagrams in and out
// with recvmmsg and sendmmsg, the kernel's receive stamp as receive time,
// the clock read once per batch as transmit time, no partner table, no
// checks beyond the mode.  bench/ntp_versus_chronyd.sh measures it beside
// horlod and chronyd; it answers until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "guard.h"

namespace {

constexpr int BATCH = 32;
constexpr size_t NTP_LEN = 48;

uint64_t ntp_of(const struct timespec &t)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(t.tv_sec) + 2208988800U) << 32) |
           ((static_cast<uint64_t>(t.tv_nsec) << 32) / 1000000000ULL);
}

void put64(unsigned char *b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

} // namespace

int main(int, char **argv)
{
    guard_real_clock_or_exit(argv[0]);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0) {
        perror("ntp_responder: socket");
        return 1;
    }
    static unsigned char in[BATCH][1024], out[BATCH][NTP_LEN];
    alignas(struct cmsghdr) static unsigned char ctl[BATCH][CMSG_SPACE(sizeof(struct timespec))];
    struct sockaddr_in from[BATCH];
    struct iovec iov[BATCH], oiov[BATCH];
    struct mmsghdr m[BATCH], o[BATCH];
    for (;;) {
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {in[i], sizeof(in[i])};
            m[i] = {};
            m[i].msg_hdr.msg_name = &from[i];
            m[i].msg_hdr.msg_namelen = sizeof(from[i]);
            m[i].msg_hdr.msg_iov = &iov[i];
            m[i].msg_hdr.msg_iovlen = 1;
            m[i].msg_hdr.msg_control = ctl[i];
            m[i].msg_hdr.msg_controllen = sizeof(ctl[i]);
        }
        int n = recvmmsg(fd, m, BATCH, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        int k = 0;
        for (int i = 0; i < n; i++) {
            const unsigned char *q = in[i];
            if (m[i].msg_len < NTP_LEN || (q[0] & 7) != 3)
                continue;
            struct timespec rx {};
            struct cmsghdr *c = CMSG_FIRSTHDR(&m[i].msg_hdr);
            if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                memcpy(&rx, CMSG_DATA(c), sizeof(rx));
            unsigned char *r = out[k];
            memset(r, 0, NTP_LEN);
            r[0] = static_cast<unsigned char>((q[0] & 0x38) | 4);
            r[1] = 1;
            r[2] = q[2];
            r[3] = static_cast<unsigned char>(-29);
            memcpy(r + 12, "LOCL", 4);
            memcpy(r + 24, q + 40, 8);
            put64(r + 32, ntp_of(rx));
            oiov[k] = {r, NTP_LEN};
            o[k] = {};
            o[k].msg_hdr.msg_name = &from[i];
            o[k].msg_hdr.msg_namelen = sizeof(from[i]);
            o[k].msg_hdr.msg_iov = &oiov[k];
            o[k].msg_hdr.msg_iovlen = 1;
            k++;
        }
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        for (int i = 0; i < k; i++) {
            put64(out[i] + 16, ntp_of(now));
            put64(out[i] + 40, ntp_of(now));
        }
        if (k)
            sendmmsg(fd, o, static_cast<unsigned>(k), 0);
    }
}
