// Configuration of one emulated NVMe controller: defaults, an optional JSON file, setters.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <uuid/uuid.h>

#define KEST_CONFIG_PCI_BDF_LEN 16
#define KEST_CONFIG_SN_LEN 20
#define KEST_CONFIG_MN_LEN 40
#define KEST_CONFIG_DEV_NAME_LEN 32
#define KEST_CONFIG_MEM_LEN 7
#define KEST_CONFIG_RPC_SERVER_LEN 128
#define KEST_CONFIG_BACKEND_NAME_LEN 257
#define KEST_CONFIG_BACKEND_TYPE_LEN 17
#define KEST_CONFIG_ADDR_LEN 257
#define KEST_CONFIG_NQN_LEN 224
#define KEST_CONFIG_MDTS_MAX 6
#define KEST_CONFIG_MAX_PATHS 2   // paths (endpoints) of one backend
#define KEST_CONFIG_DEFAULT_KA_TIMEOUT_MS 15000

enum kest_emu_mode {
    KEST_EMU_MODE_SQE_ONLY = 0,
    KEST_EMU_MODE_SQE_CC = 1,
    KEST_EMU_MODE_CC_REMOTE = 2,
    KEST_EMU_MODE_COUNT = 3,
};

extern const char *const emu_modes_str[KEST_EMU_MODE_COUNT];

struct nvme_subsystem;

struct kest_config_path {
    char addr[KEST_CONFIG_ADDR_LEN];
    char nqn[KEST_CONFIG_NQN_LEN];
    uint32_t ka_timeout_ms;
    uint32_t port;
};

struct kest_config_backend {
    char id[KEST_CONFIG_BACKEND_NAME_LEN];
    char name[KEST_CONFIG_BACKEND_NAME_LEN];
    char type[KEST_CONFIG_BACKEND_TYPE_LEN];   // "spdk_bdev", "nvmf_rdma", "memdisk", "posix_io"
    uuid_t hostid;
    uint64_t size;         // bytes
    uint8_t block_order;   // log2 of the block size
    int32_t num_paths;
    struct kest_config_path *paths;
};

struct kest_config {
    uint32_t pci_func;
    int32_t pci_vfunc;   // -1: the PF itself
    char pci_bdf[KEST_CONFIG_PCI_BDF_LEN];
    uint16_t cntlid;
    uint32_t num_queues;
    uint8_t mdts;
    char sn[KEST_CONFIG_SN_LEN];
    char mn[KEST_CONFIG_MN_LEN];
    uint32_t nn;
    uint32_t mnan;
    uint32_t emu_mode;   // enum kest_emu_mode
    uint32_t quirks;
    uint32_t max_namespaces;
    uint16_t oncs;
    uint8_t sqes;
    uint8_t cqes;
    uint32_t zcopy_align;   // a power of two
    uint32_t cq_period;
    uint32_t cq_max_count;
    int32_t num_backends;
    struct kest_config_backend *backends;
    char emu_manager[KEST_CONFIG_DEV_NAME_LEN];
    char rdma_dev[KEST_CONFIG_DEV_NAME_LEN];
    char mem[KEST_CONFIG_MEM_LEN];   // "static" or "pool"
    char rpc_server[KEST_CONFIG_RPC_SERVER_LEN];
    struct nvme_subsystem *subsystem;   // not owned
    const char *subnqn;                 // not owned
};

// A new config from defaults and, when path is given, that JSON file; NULL on failure.
struct kest_config *kest_config_create(const char *path);
void kest_config_destroy(struct kest_config *config);

struct kest_config_backend *kest_config_get_backend(struct kest_config *config, int index);
struct kest_config_path *kest_config_get_path(struct kest_config *config, int backend_index, int path_index);
bool kest_config_get_offload(const struct kest_config *config);
void set_mdts_using_defaults(struct kest_config *config);

// Setters returning int give 0, or -1 with the field unchanged.
int kest_config_set_ascii_string(const char *text, char *field, size_t field_size);
int kest_config_set_sn(struct kest_config *config, const char *sn);
int kest_config_set_mn(struct kest_config *config, const char *mn);
int kest_config_set_mem(struct kest_config *config, const char *mem);
int kest_config_set_emu_mode(struct kest_config *config, const char *mode);
int kest_config_set_mdts(struct kest_config *config, uint32_t mdts);
int kest_config_set_num_queues(struct kest_config *config, uint32_t num_queues);
int kest_config_set_oncs(struct kest_config *config, uint32_t oncs);
int kest_config_set_quirks(struct kest_config *config, uint32_t quirks);
void kest_config_set_sqes(struct kest_config *config, uint8_t sqes);
void kest_config_set_cqes(struct kest_config *config, uint8_t cqes);
int kest_config_set_emu_manager(struct kest_config *config, const char *name);
int kest_config_set_rdma_dev(struct kest_config *config, const char *name);
int kest_config_set_rpc_server(struct kest_config *config, const char *addr);
void kest_config_set_pci_bdf(struct kest_config *config, const char *bdf);
void kest_config_set_pci_func(struct kest_config *config, uint32_t pci_func);
void kest_config_set_pci_vfunc(struct kest_config *config, int32_t pci_vfunc);
void kest_config_set_cntlid(struct kest_config *config, uint16_t cntlid);
void kest_config_set_nn(struct kest_config *config, uint32_t nn);
void kest_config_set_mnan(struct kest_config *config, uint32_t mnan);
void kest_config_set_max_namespaces(struct kest_config *config, uint32_t max_namespaces);
// Rounds a value that is not a power of two up to the next one (0 becomes 1), with a WARN.
void kest_config_set_zcopy_align(struct kest_config *config, uint32_t zcopy_align);
void kest_config_set_cq_period(struct kest_config *config, uint32_t cq_period);
void kest_config_set_cq_max_count(struct kest_config *config, uint32_t cq_max_count);
int kest_config_set_backends(struct kest_config *config);

// Reads the JSON file into config; 0 or -1 (each failure logged).
int kest_config_parse_json_conf(struct kest_config *config, const char *path);
