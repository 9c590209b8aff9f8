// Addresses of either family in the NTPv4 module: the table's keys, and the
// reference identifier of a server, whose IPv6 form is the start of an MD5
// digest (checked against the test suite of RFC 1321).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "../../ntpv4/ntpv4.h"

namespace {

using namespace ntpv4;

std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", b[i]);
        s += two;
    }
    return s;
}

TEST(Ntpv4Address, Md5OfTheRfc1321Suite)
{
    struct Case {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        uint8_t d[MD5_LEN];
        md5(c.text, strlen(c.text), d);
        EXPECT_EQ(hex(d, MD5_LEN), c.digest) << '"' << c.text << '"';
    }
}

TEST(Ntpv4Address, ReferenceIdentifierOfAServer)
{
    struct Case {
        const char *addr, *refid;
    } cases[] = {
        {"192.0.2.2", "c0000202"}, // the address itself
        {"::1", "cf404dc8"},       // the first four bytes of its MD5 digest
        {"2001:db8::2", "2d47fd05"},
    };
    for (const Case &c : cases) {
        union sockname a {};
        if (inet_pton(AF_INET, c.addr, &a.in.sin_addr) == 1) {
            a.in.sin_family = AF_INET;
        } else {
            a.in6.sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a.in6.sin6_addr), 1);
        }
        uint8_t refid[4];
        refid_of(a, refid);
        EXPECT_EQ(hex(refid, 4), c.refid) << c.addr;
    }
}

TEST(Ntpv4Address, KeysOfBothFamiliesNeverMeet)
{
    struct sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0xc0000202);
    peer_key k = key_of(sockname_of(v4));
    EXPECT_TRUE(key_is_ipv4(k));
    EXPECT_EQ(key_ipv4_of(k), 0xc0000202u);
    EXPECT_EQ(k, key_ipv4(0xc0000202));
    // The same four bytes at the end of an IPv6 address are another host,
    // and so is the IPv4-compatible form.
    for (const char *six : {"::c000:202", "2001:db8::c000:202", "64:ff9b::c000:202"}) {
        struct sockaddr_in6 v6 {};
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, six, &v6.sin6_addr);
        EXPECT_FALSE(key_is_ipv4(key_of(sockname_of(v6)))) << six;
        EXPECT_NE(key_of(sockname_of(v6)), k) << six;
    }
}

} // namespace
