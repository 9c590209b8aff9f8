/* Big-endian (network order) fields in wire messages: NTP packets, record
 * datagrams and the M12 binary protocol.  The put functions write v at b
 * and return the byte after it. */
#ifndef HORLO_BYTEORDER_H
#define HORLO_BYTEORDER_H

#include <stdint.h>

static inline uint16_t get_be16(const unsigned char *b)
{
    return (uint16_t)((unsigned)b[0] << 8 | b[1]);
}

static inline uint32_t get_be32(const unsigned char *b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

static inline uint64_t get_be64(const unsigned char *b)
{
    return (uint64_t)get_be32(b) << 32 | get_be32(b + 4);
}

static inline unsigned char *put_be16(unsigned char *b, uint16_t v)
{
    b[0] = (unsigned char)(v >> 8);
    b[1] = (unsigned char)v;
    return b + 2;
}

static inline unsigned char *put_be32(unsigned char *b, uint32_t v)
{
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
    return b + 4;
}

static inline unsigned char *put_be64(unsigned char *b, uint64_t v)
{
    return put_be32(put_be32(b, (uint32_t)(v >> 32)), (uint32_t)v);
}

#endif
