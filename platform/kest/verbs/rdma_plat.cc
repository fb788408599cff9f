// Verbs seam: dispatch by ownership, merged device list.
#include <rdma_plat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Sizes both the provider table and the per-list array in merged_list. A fifth distinct provider
// gets -28.
constexpr int max_providers = 4;

// Constant-initialised, so providers may register from static constructors in any order.
const rdma_plat_provider *g_providers[max_providers];
// Publishes the table: a slot is written before the count is raised with release order, so a
// reader that loads n with acquire order sees the first n slots filled.
std::atomic<int> g_count{0};

// Asks providers in registration order and the first to claim the pointer wins. A null result, for
// a null object too, sends the calls below on to libibverbs.
const rdma_plat_provider *owner_of(const void *obj)
{
    if (!obj)
        return nullptr;
    int n = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_providers[i]->owns(obj))
            return g_providers[i];
    return nullptr;
}

// A merged list remembers its parts so that each goes back to its maker.
struct merged_list {
    uint64_t magic;
    ibv_device **core;
    ibv_device **prov[max_providers];
    // Provider count when the list was made. Slots are never removed or moved, so index i still
    // names the same provider at free time, even if others registered since.
    int nprov;
    // Callers hold the address of this array, not of the struct, so it looks like an ordinary
    // verbs device list.
    ibv_device *devs[]; // NULL-terminated
};
constexpr uint64_t merged_magic = 0x4c50414d44525044ull;

// Steps back from devs to the start of the block. With 8-byte pointers devs sits at offset 56, so
// a list at 0x1038 has its header at 0x1000.
merged_list *header_of(ibv_device **list)
{
    return reinterpret_cast<merged_list *>(reinterpret_cast<char *>(list) - offsetof(merged_list, devs));
}

int count_of(ibv_device **list)
{
    int n = 0;
    while (list && list[n])
        n++;
    return n;
}

} // namespace

// Keeps the pointer without copying, so the table must outlive all use. Returns -22 for null, -17
// for a repeat and -28 when full.
int rdma_plat_register_provider(const rdma_plat_provider *provider)
{
    if (!provider)
        return -22;
    int n = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (g_providers[i] == provider)
            return -17;
    if (n >= max_providers)
        return -28;
    g_providers[n] = provider;
    g_count.store(n + 1, std::memory_order_release);
    return 0;
}

ibv_device **rdma_plat_get_device_list(int *num_devices)
{
    ibv_device **prov[max_providers] = {};
    int prov_n[max_providers] = {};
    int np = g_count.load(std::memory_order_acquire);
    int total = 0;
    for (int i = 0; i < np; i++) {
        int n = 0;
        prov[i] = g_providers[i]->get_device_list(&n);
        // The length comes from the terminator, not from the n the provider reported, so a
        // provider's list must end in null.
        prov_n[i] = prov[i] ? count_of(prov[i]) : 0;
        total += prov_n[i];
    }
    int core_n = 0;
    ibv_device **core = ibv_get_device_list(&core_n);
    // Saved at once, because the provider calls in the cleanup below may overwrite errno.
    int core_errno = errno;
    if (!core)
        core_n = 0;
    // Fails only when the core list failed and no provider has a device. A core failure beside
    // simulated devices is ignored, and an empty core list gives an empty result, not an error.
    if (total == 0 && !core) {
        for (int i = 0; i < np; i++)
            if (prov[i])
                g_providers[i]->free_device_list(prov[i]);
        if (num_devices)
            *num_devices = 0;
        errno = core_errno;
        return nullptr;
    }
    total += core_n;
    // The extra slot holds the terminator. Two provider devices and one core device need 56 + 8 *
    // 4 = 88 bytes with 8-byte pointers.
    auto *m = static_cast<merged_list *>(calloc(1, sizeof(merged_list) + sizeof(ibv_device *) * (total + 1)));
    if (!m) {
        for (int i = 0; i < np; i++)
            if (prov[i])
                g_providers[i]->free_device_list(prov[i]);
        if (core)
            ibv_free_device_list(core);
        errno = ENOMEM;
        return nullptr;
    }
    m->magic = merged_magic;
    // The core list must stay allocated as long as the merged one, since freeing it lets
    // libibverbs release devices that have not been opened.
    m->core = core;
    m->nprov = np;
    int k = 0;
    for (int i = 0; i < np; i++) {
        m->prov[i] = prov[i];
        // Provider devices come before core ones, so index 0 is simulated whenever a provider
        // lists any device.
        for (int j = 0; j < prov_n[i]; j++)
            m->devs[k++] = prov[i][j];
    }
    for (int j = 0; j < core_n; j++)
        m->devs[k++] = core[j];
    m->devs[k] = nullptr;
    if (num_devices)
        *num_devices = total;
    return m->devs;
}

// Accepts only the pointer returned by rdma_plat_get_device_list, because the header is read from
// the memory just before it. Devices from a provider follow that provider's own lifetime rules.
void rdma_plat_free_device_list(ibv_device **list)
{
    if (!list)
        return;
    merged_list *m = header_of(list);
    if (m->magic != merged_magic)
        abort(); // not a list of ours
    for (int i = 0; i < m->nprov; i++)
        if (m->prov[i])
            g_providers[i]->free_device_list(m->prov[i]);
    if (m->core)
        ibv_free_device_list(m->core);
    m->magic = 0;
    free(m);
}

const char *rdma_plat_device_name(ibv_device *dev)
{
    if (const rdma_plat_provider *p = owner_of(dev))
        return p->device_name(dev);
    return ibv_get_device_name(dev);
}

ibv_context *rdma_plat_open_device(ibv_device *dev)
{
    if (const rdma_plat_provider *p = owner_of(dev))
        return p->open_device(dev);
    return ibv_open_device(dev);
}

int rdma_plat_close_device(ibv_context *ctx)
{
    if (const rdma_plat_provider *p = owner_of(ctx))
        return p->close_device(ctx);
    return ibv_close_device(ctx);
}

int rdma_plat_query_device(ibv_context *ctx, ibv_device_attr *attr)
{
    if (const rdma_plat_provider *p = owner_of(ctx))
        return p->query_device(ctx, attr);
    return ibv_query_device(ctx, attr);
}

int rdma_plat_query_device_ex(ibv_context *ctx, const ibv_query_device_ex_input *input, ibv_device_attr_ex *attr)
{
    if (const rdma_plat_provider *p = owner_of(ctx))
        return p->query_device_ex(ctx, input, attr);
    int rc = ibv_query_device_ex(ctx, input, attr);
    // Turns a positive errno into the negative form the providers use, so 95 becomes -95; zero and
    // negative results pass unchanged.
    return rc > 0 ? -rc : rc;
}

int rdma_plat_query_port(ibv_context *ctx, uint8_t port, ibv_port_attr *attr)
{
    if (const rdma_plat_provider *p = owner_of(ctx))
        return p->query_port(ctx, port, attr);
    return ibv_query_port(ctx, port, attr);
}

ibv_pd *rdma_plat_alloc_pd(ibv_context *ctx)
{
    if (const rdma_plat_provider *p = owner_of(ctx))
        return p->alloc_pd(ctx);
    return ibv_alloc_pd(ctx);
}

int rdma_plat_dealloc_pd(ibv_pd *pd)
{
    if (const rdma_plat_provider *p = owner_of(pd))
        return p->dealloc_pd(pd);
    return ibv_dealloc_pd(pd);
}

// The pd decides the route, as no mr exists yet; the resulting mr is then claimed by the same
// provider.
ibv_mr *rdma_plat_reg_mr(ibv_pd *pd, void *addr, size_t len, int access)
{
    if (const rdma_plat_provider *p = owner_of(pd))
        return p->reg_mr(pd, addr, len, access);
    return ibv_reg_mr(pd, addr, len, access);
}

ibv_mr *rdma_plat_reg_mr_iova2(ibv_pd *pd, void *addr, size_t len, uint64_t iova, unsigned access)
{
    if (const rdma_plat_provider *p = owner_of(pd))
        return p->reg_mr_iova2(pd, addr, len, iova, access);
    return ibv_reg_mr_iova2(pd, addr, len, iova, access);
}

// Looks up the mr itself and does not follow mr->pd, so nothing is read from the object before its
// owner is known.
int rdma_plat_dereg_mr(ibv_mr *mr)
{
    if (const rdma_plat_provider *p = owner_of(mr))
        return p->dereg_mr(mr);
    return ibv_dereg_mr(mr);
}
