/* The status file: tagged chunks back to back, each a 20-byte header and its
 * payload, zero filled to a page multiple.  Little-endian, packed. */
#ifndef HORLO_SHMEM_H
#define HORLO_SHMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHMEM_PATH "/tmp/horlo.shmem"

#define SHMEM_TAG_ID   0x49440000U /* "ID"   identity */
#define SHMEM_TAG_NTP  0x4e545000U /* "NTP"  system variables */
#define SHMEM_TAG_SRC  0x53524300U /* "SRC"  one struct source */
#define SHMEM_TAG_PART 0x50415254U /* "PART" NTP partner table */
#define SHMEM_TAG_SYS  0x53595300U /* "SYS"  clock discipline as served */
#define SHMEM_TAG_SRCS 0x53524353U /* "SRCS" counters of one source */
#define SHMEM_TAG_NTPS 0x4e545053U /* "NTPS" NTP server counters */

struct shmem_hdr {
    uint32_t tag;
    uint32_t length;       /* header + payload */
    uint8_t  priv[12];     /* writer-private, readers ignore */
} __attribute__((packed));

struct horlo_id {
    int32_t  pid;
    char     magic[33];
    char     pad[3];
    uint32_t major;
    uint32_t minor;
} __attribute__((packed));

/* The system-variables chunk. */
struct horlo_shmem {
    uint32_t ntpSysLeap;
    uint32_t ntpSysStratum;
    int32_t  ntpSysPrecision;
    int32_t  ntpSysRootDelay;
    uint32_t ntpSysRootDispersion;
    uint8_t  ntpRefId[4];
    uint64_t ntpSysRefTime;
    uint32_t ntpSysPoll;
    int32_t  ntpSysPeer;
    uint64_t ntpSysClock;
    int32_t  clockstate;
    int32_t  clocksource;
} __attribute__((packed));

/* The clock discipline after the latest selection tick, as the daemon
 * serves it.  Written in place once a tick, after the system variables. */
struct horlo_sysstat {
    uint32_t ticks;           /* selection ticks since the start */
    int32_t  pll_locked;      /* 1 while the NTP server answers */
    int32_t  pll_stage;       /* the loop filter's state, 0-5 */
    int32_t  leap;            /* leap indicator: 0, or 3 while not synchronised */
    int32_t  stratum;         /* stratum served */
    int32_t  precision;       /* log2 seconds */
    uint8_t  refid[4];        /* reference identifier served */
    uint32_t selected;        /* idx of the selector's answer, 0 for none */
    uint32_t steps;           /* clock steps since the start */
    int32_t  offset_valid;    /* 1 when `offset` is a sample of this tick */
    double   offset;          /* newest sample of the followed source, s */
    double   frequency;       /* frequency handed to the kernel, s/s */
    double   root_delay;      /* served, s */
    double   root_dispersion; /* served, s */
    double   tick_utc;        /* system clock at the tick, s since 1970 */
} __attribute__((packed));

/* Beside each source record: counters of that source, matched by idx. */
struct horlo_srcstat {
    uint32_t idx;
    uint32_t losses;          /* times the source was declared lost */
    uint32_t samples;         /* measurements taken into the timelines */
    uint32_t pad;
} __attribute__((packed));

/* The NTP server's counters of one copy of the NTPv4 module. */
struct horlo_ntpstat {
    uint64_t received;        /* datagrams read on the NTP sockets */
    uint64_t requests;        /* client and symmetric-active requests */
    uint64_t replies;         /* answers to them */
    uint64_t samples;         /* server replies taken as offsets */
    uint64_t drop_short;      /* shorter than an NTP header */
    uint64_t drop_bad_port;   /* from port 0 */
    uint64_t drop_table_full; /* no partner slot */
    uint64_t drop_mode;       /* a mode not answered */
    uint64_t drop_unsynchronised; /* a request while the time is not served */
    uint64_t drop_unmatched;  /* a reply to no poll outstanding */
    uint64_t drop_unfollowable; /* a reply of a server not fit to follow */
    uint64_t kisses;          /* kiss-o'-death replies */
    uint64_t send_errors;     /* datagrams the kernel did not take */
    uint32_t partners;        /* slots of the partner table in use */
    uint32_t clients;         /* of them, not of a configured server */
} __attribute__((packed));

void *shmem_alloc(unsigned len, uint32_t tag);
void shmem_free(void *p);

#ifdef __cplusplus
}
static_assert(sizeof(struct shmem_hdr) == 20, "chunk header");
static_assert(sizeof(struct horlo_id) == 48, "identity chunk");
static_assert(__builtin_offsetof(struct horlo_id, magic) == 4, "magic");
static_assert(__builtin_offsetof(struct horlo_id, major) == 40, "major");
static_assert(__builtin_offsetof(struct horlo_id, minor) == 44, "minor");
static_assert(sizeof(struct horlo_shmem) == 56, "system variables");
static_assert(__builtin_offsetof(struct horlo_shmem, ntpRefId) == 20, "refid");
static_assert(__builtin_offsetof(struct horlo_shmem, ntpSysRefTime) == 24, "reftime");
static_assert(__builtin_offsetof(struct horlo_shmem, ntpSysPoll) == 32, "poll");
static_assert(__builtin_offsetof(struct horlo_shmem, ntpSysClock) == 40, "clock");
static_assert(__builtin_offsetof(struct horlo_shmem, clockstate) == 48, "clockstate");
static_assert(__builtin_offsetof(struct horlo_shmem, clocksource) == 52, "clocksource");
static_assert(sizeof(struct horlo_sysstat) == 80, "clock discipline");
static_assert(__builtin_offsetof(struct horlo_sysstat, refid) == 24, "sysstat refid");
static_assert(__builtin_offsetof(struct horlo_sysstat, offset) == 40, "sysstat offset");
static_assert(__builtin_offsetof(struct horlo_sysstat, frequency) == 48, "sysstat frequency");
static_assert(__builtin_offsetof(struct horlo_sysstat, tick_utc) == 72, "sysstat tick_utc");
static_assert(sizeof(struct horlo_srcstat) == 16, "source counters");
static_assert(__builtin_offsetof(struct horlo_srcstat, samples) == 8, "srcstat samples");
static_assert(sizeof(struct horlo_ntpstat) == 112, "NTP server counters");
static_assert(__builtin_offsetof(struct horlo_ntpstat, drop_short) == 32, "ntpstat drops");
static_assert(__builtin_offsetof(struct horlo_ntpstat, send_errors) == 96, "ntpstat send");
static_assert(__builtin_offsetof(struct horlo_ntpstat, partners) == 104, "ntpstat partners");
#endif
#endif
