// Addresses of remote hosts in either family: the partner table keys them
// as 16 bytes, IPv4 addresses mapped into IPv6, so that one table, one hash
// and one index serve both.
#include "ntpv4.h"

#include <arpa/inet.h>
#include <string.h>

namespace ntpv4 {

namespace {

constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

} // namespace

peer_key key_ipv4(uint32_t ip)
{
    peer_key k;
    memcpy(k.b, MAPPED_PREFIX, sizeof(MAPPED_PREFIX));
    uint32_t n = htonl(ip);
    memcpy(k.b + 12, &n, 4);
    return k;
}

bool key_is_ipv4(const peer_key &k) { return memcmp(k.b, MAPPED_PREFIX, sizeof(MAPPED_PREFIX)) == 0; }

// The result is in host order and means something only for a key that key_is_ipv4() accepts.
uint32_t key_ipv4_of(const peer_key &k)
{
    uint32_t n;
    memcpy(&n, k.b + 12, 4);
    return ntohl(n);
}

// As in the other functions here, any family but AF_INET6 is treated as IPv4.
socklen_t sockname_len(const union sockname &a)
{
    return a.sa.sa_family == AF_INET6 ? sizeof(a.in6) : sizeof(a.in);
}

uint16_t sockname_port(const union sockname &a)
{
    return ntohs(a.sa.sa_family == AF_INET6 ? a.in6.sin6_port : a.in.sin_port);
}

void refid_of(const union sockname &a, uint8_t refid[4])
{
    if (a.sa.sa_family != AF_INET6) {
        memcpy(refid, &a.in.sin_addr.s_addr, 4);
        return;
    }
    uint8_t digest[MD5_LEN];
    // Sixteen bytes do not fit a four-byte reference ID, so an IPv6 address is represented by the
    // start of its MD5 digest; different addresses can therefore share an ID.
    md5(&a.in6.sin6_addr, 16, digest);
    memcpy(refid, digest, 4);
}

peer_key key_of(const union sockname &a)
{
    if (a.sa.sa_family != AF_INET6)
        return key_ipv4(ntohl(a.in.sin_addr.s_addr));
    peer_key k;
    // An IPv4-mapped address from an IPv6 socket gives the same key as the plain IPv4 address.
    memcpy(k.b, &a.in6.sin6_addr, sizeof(k.b));
    return k;
}

union sockname sockname_of(const struct sockaddr_in &a)
{
    union sockname s {};
    s.in = a;
    return s;
}

union sockname sockname_of(const struct sockaddr_in6 &a)
{
    union sockname s {};
    s.in6 = a;
    return s;
}

const char *sockname_text(const union sockname &a, char *buf, size_t len)
{
    const void *bytes = a.sa.sa_family == AF_INET6 ? static_cast<const void *>(&a.in6.sin6_addr)
                                                   : static_cast<const void *>(&a.in.sin_addr);
    if (!inet_ntop(a.sa.sa_family == AF_INET6 ? AF_INET6 : AF_INET, bytes, buf, static_cast<socklen_t>(len)))
        snprintf(buf, len, "?");
    return buf;
}

} // namespace ntpv4
