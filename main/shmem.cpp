// Placeholder until this subsystem is built.
#include "internal.h"
extern "C" {
const char *shmem_path = SHMEM_PATH;
void init_shmem(evContext) {}
void run_shmem(void) {}
void *shmem_alloc(unsigned, uint32_t) { return nullptr; }
void shmem_free(void *) {}
}
