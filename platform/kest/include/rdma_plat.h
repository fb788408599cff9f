// Verbs seam of the emulation side: every verbs call that reaches an emulation manager's device goes
// through here. A registered provider answers for the objects it owns; anything else goes to rdma-core.
// Objects of a provider are genuine rdma-core structs, but never reach libibverbs.
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>

// Op table of a provider. Every slot is required.
struct rdma_plat_provider {
    const char *name;
    // Whether obj (a device, context, PD, MR or QP) was made by this provider.
    bool (*owns)(const void *obj);
    // NULL-terminated list of the provider's devices (in its own order); n may be 0.
    struct ibv_device **(*get_device_list)(int *n);
    void (*free_device_list)(struct ibv_device **list);
    const char *(*device_name)(struct ibv_device *dev);
    struct ibv_context *(*open_device)(struct ibv_device *dev);
    int (*close_device)(struct ibv_context *ctx);
    int (*query_device)(struct ibv_context *ctx, struct ibv_device_attr *attr);
    int (*query_device_ex)(struct ibv_context *ctx, const struct ibv_query_device_ex_input *input,
                           struct ibv_device_attr_ex *attr);
    int (*query_port)(struct ibv_context *ctx, uint8_t port, struct ibv_port_attr *attr);
    struct ibv_pd *(*alloc_pd)(struct ibv_context *ctx);
    int (*dealloc_pd)(struct ibv_pd *pd);
    struct ibv_mr *(*reg_mr)(struct ibv_pd *pd, void *addr, size_t len, int access);
    struct ibv_mr *(*reg_mr_iova2)(struct ibv_pd *pd, void *addr, size_t len, uint64_t iova, unsigned access);
    int (*dereg_mr)(struct ibv_mr *mr);
};

// Registers a provider (from a static constructor is fine). 0, -17 when already registered, -28 when full.
int rdma_plat_register_provider(const struct rdma_plat_provider *provider);

// Devices of the registered providers first, then rdma-core's. When every provider and rdma-core are
// empty the result is what rdma-core gave: NULL with its errno, or an empty list.
struct ibv_device **rdma_plat_get_device_list(int *num_devices);
void rdma_plat_free_device_list(struct ibv_device **list);
const char *rdma_plat_device_name(struct ibv_device *dev);
struct ibv_context *rdma_plat_open_device(struct ibv_device *dev);
int rdma_plat_close_device(struct ibv_context *ctx);
int rdma_plat_query_device(struct ibv_context *ctx, struct ibv_device_attr *attr);
// Extended query where offered; -95 when the device has none.
int rdma_plat_query_device_ex(struct ibv_context *ctx, const struct ibv_query_device_ex_input *input,
                              struct ibv_device_attr_ex *attr);
int rdma_plat_query_port(struct ibv_context *ctx, uint8_t port, struct ibv_port_attr *attr);
struct ibv_pd *rdma_plat_alloc_pd(struct ibv_context *ctx);
int rdma_plat_dealloc_pd(struct ibv_pd *pd);
struct ibv_mr *rdma_plat_reg_mr(struct ibv_pd *pd, void *addr, size_t len, int access);
struct ibv_mr *rdma_plat_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t len, uint64_t iova, unsigned access);
int rdma_plat_dereg_mr(struct ibv_mr *mr);
