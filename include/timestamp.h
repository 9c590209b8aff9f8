/* Timestamps tagged with their representation, normalised lazily to binary
 * fixed point.  The 16-byte layout is stored in the status file and sent in
 * record datagrams, so it is packed and little-endian. */
#ifndef HORLO_TIMESTAMP_H
#define HORLO_TIMESTAMP_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum TsFormat {
    TS_INVALID = 0,
    TS_TIMEVAL = 1,
    TS_TIMESPEC = 2,
    TS_NTPTIME = 3,
    TS_BINTIME = 4,
};

/* Seconds between 1900-01-01 and 1970-01-01. */
#define NTP_ERA_OFFSET 2208988800U

struct ts {
    uint32_t fmt; /* enum TsFormat */
    union {
        struct { int32_t sec; int32_t usec; } tv;
        struct { int32_t sec; int32_t nsec; } ts;
        struct { int32_t sec; uint64_t frac; } __attribute__((packed)) bt;
        uint64_t ntp; /* fraction in the low 32 bits, seconds since 1900 high */
        unsigned char raw[12];
    } __attribute__((packed)) ts;
} __attribute__((packed));

void TsNormalize(struct ts *t);
void TsTimeval(struct ts *t, struct timeval *tv);
void TsTimespec(struct ts *t, struct timespec *tsp);
void TsNTPtime(struct ts *t, uint64_t *ntp);
/* buf NULL: a 50-byte buffer is allocated, the caller frees it. */
char *TsFormat(struct ts *t, char *buf);
double TsDiff(struct ts *t1, struct ts *t2);
uint64_t TsNTPNow(void);

#ifdef __cplusplus
}
static_assert(sizeof(struct ts) == 16, "struct ts is 16 bytes");
static_assert(__builtin_offsetof(struct ts, ts) == 4, "payload at 4");
#endif
#endif
