/* Environment: cores, ticks, DMA-able memory. */
#ifndef SPDK_ENV_H
#define SPDK_ENV_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_ENV_SOCKET_ID_ANY (-1)
#define SPDK_ENV_LCORE_ID_ANY (UINT32_MAX)

/* Memory flags of spdk_malloc and friends. */
#define SPDK_MALLOC_SHARE 0x01
#define SPDK_MALLOC_DMA 0x02

struct spdk_pci_addr;

struct spdk_env_opts {
    const char *name;
    const char *core_mask;
    int shm_id;
    int mem_channel;
    int main_core;
    int mem_size;
    bool no_pci;
    bool hugepage_single_segments;
    bool unlink_hugepage;
    size_t num_pci_addr;
    const char *hugedir;
    struct spdk_pci_addr *pci_blocked;
    struct spdk_pci_addr *pci_allowed;
    const char *iova_mode;
    uint64_t base_virtaddr;
    void *env_context;
};

void spdk_env_opts_init(struct spdk_env_opts *opts);

/* Sets up the core list from opts->core_mask and the DPDK EAL (once per process); 0 or negative errno. */
int spdk_env_init(const struct spdk_env_opts *opts);

/* Forgets the core list; the EAL stays up until the process exits. */
void spdk_env_fini(void);

/* Buffers usable for DMA (IOVA = VA here). NULL on failure; flags 0 gives NULL. */
void *spdk_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *spdk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags);
void *spdk_realloc(void *buf, size_t size, size_t align);
void spdk_free(void *buf);

void *spdk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr);
void *spdk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr);
void *spdk_dma_malloc_socket(size_t size, size_t align, uint64_t *phys_addr, int socket_id);
void *spdk_dma_zmalloc_socket(size_t size, size_t align, uint64_t *phys_addr, int socket_id);
void *spdk_dma_realloc(void *buf, size_t size, size_t align, uint64_t *phys_addr);
void spdk_dma_free(void *buf);

/* The virtual address itself: IOVA = VA. */
uint64_t spdk_vtophys(const void *buf, uint64_t *size);
#define SPDK_VTOPHYS_ERROR (0xFFFFFFFFFFFFFFFFULL)

/* Cores of the running mask, ascending; next after the last gives UINT32_MAX. */
uint32_t spdk_env_get_core_count(void);
uint32_t spdk_env_get_current_core(void);
uint32_t spdk_env_get_first_core(void);
uint32_t spdk_env_get_last_core(void);
uint32_t spdk_env_get_next_core(uint32_t prev_core);
uint32_t spdk_env_get_socket_id(uint32_t core);

#define SPDK_ENV_FOREACH_CORE(i) \
    for (i = spdk_env_get_first_core(); i < UINT32_MAX; i = spdk_env_get_next_core(i))

/* Monotonic ticks; only ratios of ticks and hz carry meaning. */
uint64_t spdk_get_ticks(void);
uint64_t spdk_get_ticks_hz(void);
void spdk_delay_us(unsigned int us);
void spdk_pause(void);

/* Whether this process is the primary one (always here). */
bool spdk_process_is_primary(void);

#ifdef __cplusplus
}
#endif

#endif
