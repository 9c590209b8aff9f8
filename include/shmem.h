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
#endif
#endif
