/* The NTP partner table in the status file: a chunk tagged "PART" whose
 * payload is an array of 216-byte slots, one per remote host the NTPv4
 * module talks to.  The slot is a file format laid out for 4-byte pointers:
 * packed, little-endian.  On a 64-bit build the pointer slots stay zero; the
 * daemon keeps its links beside the array.  `generation` is odd while a slot
 * is in use and even while it is free.
 *
 * The first 196 bytes are the IPv4 layout; `family`, `port` and `address`
 * behind them hold the host's address in either family: read those.  For an
 * IPv6 host `ip` is 0 and `addr` is zero but for its family byte. */
#ifndef HORLO_PARTNER_H
#define HORLO_PARTNER_H

#include <stdint.h>
#include "timestamp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One NTP header as received, decoded. */
struct ntp_packet {
    uint8_t  leap;      /* 0-3 */
    uint8_t  version;   /* 0-7 */
    uint8_t  mode;      /* 0-7 */
    uint8_t  stratum;
    uint8_t  poll;      /* exponent as sent */
    int8_t   prec;      /* precision exponent */
    uint8_t  pad[2];
    double   delay;     /* root delay, seconds */
    double   disp;      /* root dispersion, seconds */
    uint8_t  refid[4];  /* as sent */
    /* reference, originate, receive, transmit; [4] the local receive time */
    struct ts ts[5];
} __attribute__((packed));

/* The BSD sockaddr_in the file stores: length and family bytes. */
struct partner_addr {
    uint8_t  len;       /* 16 */
    uint8_t  family;    /* AF_INET */
    uint16_t port;      /* network order */
    uint32_t addr;      /* network order */
    uint8_t  zero[8];
} __attribute__((packed));

/* partner.flag */
#define PARTNER_F_SEEN  1 /* address in the latest resolution of its server */
#define PARTNER_F_FRESH 2 /* never taken since the table was made */

struct partner {
    uint32_t generation;
    uint32_t inp;            /* pointer slot: zero */
    uint32_t hash[2];        /* pointer slots: zero */
    uint32_t lru[2];         /* pointer slots: zero */
    uint32_t ip;             /* host order, the lookup key */
    int32_t  last;           /* seconds of the latest receive time, 0 if none */
    struct partner_addr addr;
    uint32_t tid;            /* pointer slot: zero */
    uint64_t originate;      /* NTP time of the latest request sent */
    uint32_t sid;            /* pointer slot: zero */
    uint32_t cookie;         /* pointer slot: zero */
    uint32_t cookielen;
    int32_t  flag;
    uint32_t config[2];      /* pointer slots: zero */
    uint32_t configured;     /* pointer slot: zero */
    struct ntp_packet packet;
    uint16_t family;         /* AF_INET (2) or AF_INET6 (10); 0 while free */
    uint16_t port;           /* network order */
    uint8_t  address[16];    /* network order; IPv4 in the first 4 bytes */
} __attribute__((packed));

#define PARTNER_SLOTS 10000

#ifdef __cplusplus
}
static_assert(sizeof(struct ntp_packet) == 108, "ntp_packet");
static_assert(__builtin_offsetof(struct ntp_packet, leap) == 0, "leap");
static_assert(__builtin_offsetof(struct ntp_packet, version) == 1, "version");
static_assert(__builtin_offsetof(struct ntp_packet, mode) == 2, "mode");
static_assert(__builtin_offsetof(struct ntp_packet, stratum) == 3, "stratum");
static_assert(__builtin_offsetof(struct ntp_packet, poll) == 4, "poll");
static_assert(__builtin_offsetof(struct ntp_packet, prec) == 5, "prec");
static_assert(__builtin_offsetof(struct ntp_packet, delay) == 8, "delay");
static_assert(__builtin_offsetof(struct ntp_packet, disp) == 16, "disp");
static_assert(__builtin_offsetof(struct ntp_packet, refid) == 24, "refid");
static_assert(__builtin_offsetof(struct ntp_packet, ts) == 28, "ts");
static_assert(sizeof(struct partner_addr) == 16, "partner_addr");
static_assert(__builtin_offsetof(struct partner_addr, port) == 2, "port");
static_assert(__builtin_offsetof(struct partner_addr, addr) == 4, "addr");
static_assert(sizeof(struct partner) == 216, "partner slot");
static_assert(__builtin_offsetof(struct partner, generation) == 0, "generation");
static_assert(__builtin_offsetof(struct partner, inp) == 4, "inp");
static_assert(__builtin_offsetof(struct partner, hash) == 8, "hash");
static_assert(__builtin_offsetof(struct partner, lru) == 16, "lru");
static_assert(__builtin_offsetof(struct partner, ip) == 24, "ip");
static_assert(__builtin_offsetof(struct partner, last) == 28, "last");
static_assert(__builtin_offsetof(struct partner, addr) == 32, "addr");
static_assert(__builtin_offsetof(struct partner, tid) == 48, "tid");
static_assert(__builtin_offsetof(struct partner, originate) == 52, "originate");
static_assert(__builtin_offsetof(struct partner, sid) == 60, "sid");
static_assert(__builtin_offsetof(struct partner, cookie) == 64, "cookie");
static_assert(__builtin_offsetof(struct partner, cookielen) == 68, "cookielen");
static_assert(__builtin_offsetof(struct partner, flag) == 72, "flag");
static_assert(__builtin_offsetof(struct partner, config) == 76, "config");
static_assert(__builtin_offsetof(struct partner, configured) == 84, "configured");
static_assert(__builtin_offsetof(struct partner, packet) == 88, "packet");
static_assert(__builtin_offsetof(struct partner, family) == 196, "family");
static_assert(__builtin_offsetof(struct partner, port) == 198, "port");
static_assert(__builtin_offsetof(struct partner, address) == 200, "address");
#endif
#endif
