// Simulated verbs provider behind the seam: genuine rdma-core structs, allocated here, ops left empty.
// Dispatch is by ownership of the pointer, never by a field value.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <rdma_plat.h>
#include "platform/kest/common/simlog.h"
#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

// Recorded against each address when an object is made. Release and use compare it, so a pointer
// of the right origin but the wrong type, such as a pd passed where a context is due, is refused
// with -22 or null.
enum class obj_kind { device, context, pd, mr, qp };

struct provider_state {
    // Guards every other field here. It is not recursive, so code holding it must not call
    // owned_as or p_owns, which lock it themselves.
    std::mutex mu;
    std::unordered_map<const void *, obj_kind> owned;
    std::map<std::string, ibv_device *> devices; // by name, kept for the process
    // Rewritten on each device listing, unlike the device pointers, which stay the same.
    std::unordered_map<const ibv_device *, sim_device_info> info;
    std::unordered_map<const ibv_qp *, void *> qp_owner;
    uint32_t next_qpn = 0x100;
    // One counter serves pds, mrs and qps, so a pd, an mr and a qp made in that order get handles
    // 1, 2 and 3.
    uint32_t next_handle = 1;
    std::string log_file; // the topology's log file now in use
};

provider_state &st()
{
    // Built on first use and never deleted, so it works from static constructors in other units
    // and still exists while static destructors run at exit.
    static provider_state *s = new provider_state;
    return *s;
}

// Looks only at the address and never reads through p, so a foreign, null or already freed pointer
// can be passed. The answer holds only at the moment of the call, as the lock is dropped on
// return.
bool owned_as(const void *p, obj_kind k)
{
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.owned.find(p);
    return it != s.owned.end() && it->second == k;
}

bool p_owns(const void *obj)
{
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.owned.count(obj) != 0;
}

// Caller must hold s.mu. The same name gives the same pointer on every listing, so a device
// pointer kept from an earlier list stays valid and still compares equal.
ibv_device *device_locked(provider_state &s, const std::string &name)
{
    auto it = s.devices.find(name);
    if (it != s.devices.end())
        return it->second;
    auto *d = static_cast<ibv_device *>(calloc(1, sizeof(ibv_device)));
    d->node_type = IBV_NODE_CA;
    d->transport_type = IBV_TRANSPORT_IB;
    snprintf(d->name, sizeof(d->name), "%s", name.c_str());
    snprintf(d->dev_name, sizeof(d->dev_name), "uverbs-%s", name.c_str());
    snprintf(d->dev_path, sizeof(d->dev_path), "/sys/class/infiniband_verbs/uverbs-%s", name.c_str());
    snprintf(d->ibdev_path, sizeof(d->ibdev_path), "/sys/class/infiniband/%s", name.c_str());
    s.devices[name] = d;
    s.owned[d] = obj_kind::device;
    return d;
}

// Reads the topology afresh on every call, so changes to it show up in the next listing. Only the
// array is new each time; the devices in it are shared between lists.
ibv_device **p_get_device_list(int *n)
{
    topology t;
    std::string err;
    if (load_topology(t, err) != 0) {
        simlog::err("simulated adapter: %s", err.c_str());
        *n = 0;
        // A failed load yields an empty, terminated list and not null, so the caller sees zero
        // devices and frees the list as usual.
        return static_cast<ibv_device **>(calloc(1, sizeof(ibv_device *)));
    }
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (t.log_file != s.log_file) {
        if (int rc = simlog::set_file(t.log_file))
            simlog::err("simulated adapter: log file %s: %s", t.log_file.c_str(), strerror(-rc));
        // Stored even when set_file fails, so the failure is logged once and not retried until the
        // topology names a different file.
        s.log_file = t.log_file;
    }
    size_t total = t.managers.size() + t.rdma_devices.size();
    // The extra zeroed slot is the terminator that the seam counts up to. Two managers and one
    // plain device take 4 slots, with the last left null.
    auto **list = static_cast<ibv_device **>(calloc(total + 1, sizeof(ibv_device *)));
    size_t k = 0;
    for (auto &m : t.managers) {
        ibv_device *d = device_locked(s, m.name);
        // Must follow device_locked, whose pointer is the key. Assignment replaces what an earlier
        // topology said about this device.
        s.info[d] = sim_device_info{m.name, true, m};
        list[k++] = d;
    }
    for (auto &name : t.rdma_devices) {
        ibv_device *d = device_locked(s, name);
        s.info[d] = sim_device_info{name, false, manager_desc{}};
        list[k++] = d;
    }
    *n = static_cast<int>(k);
    return list;
}

void p_free_device_list(ibv_device **list)
{
    free(list); // devices live for the process
}

const char *p_device_name(ibv_device *dev)
{
    return dev->name;
}

ibv_context *p_open_device(ibv_device *dev)
{
    return verbs_open(dev);
}

int p_close_device(ibv_context *ctx)
{
    return verbs_close(ctx);
}

// Clears the whole structure first, so limits not set below read as 0. Callers check the context
// beforehand, since nothing here does.
void fill_attr(ibv_context *ctx, ibv_device_attr *attr)
{
    memset(attr, 0, sizeof(*attr));
    snprintf(attr->fw_ver, sizeof(attr->fw_ver), "%s", "1.0.0-kestsim");
    attr->vendor_id = 0xFFFE;
    attr->vendor_part_id = 0x6001;
    attr->max_qp = 1024;
    attr->max_qp_wr = 4096;
    attr->max_mr_size = ~0ull;
    attr->max_mr = 65535;
    attr->max_pd = 1024;
    attr->phys_port_cnt = 1;
    (void)ctx;
}

int p_query_device(ibv_context *ctx, ibv_device_attr *attr)
{
    if (!owned_as(ctx, obj_kind::context))
        return -22;
    fill_attr(ctx, attr);
    return 0;
}

// The extended fields stay zero, which reports those capabilities as absent; only orig_attr is
// filled. The input argument is ignored.
int p_query_device_ex(ibv_context *ctx, const ibv_query_device_ex_input *, ibv_device_attr_ex *attr)
{
    if (!owned_as(ctx, obj_kind::context))
        return -22;
    memset(attr, 0, sizeof(*attr));
    fill_attr(ctx, &attr->orig_attr);
    return 0;
}

// Verbs ports count from 1, and fill_attr reports a single port, so port 0 and port 2 both get
// -22.
int p_query_port(ibv_context *ctx, uint8_t port, ibv_port_attr *attr)
{
    if (!owned_as(ctx, obj_kind::context) || port != 1)
        return -22;
    memset(attr, 0, sizeof(*attr));
    attr->state = IBV_PORT_ACTIVE;
    attr->max_mtu = IBV_MTU_4096;
    attr->active_mtu = IBV_MTU_4096;
    attr->link_layer = IBV_LINK_LAYER_ETHERNET;
    attr->gid_tbl_len = 1;
    return 0;
}

ibv_pd *p_alloc_pd(ibv_context *ctx)
{
    if (!owned_as(ctx, obj_kind::context))
        return nullptr;
    auto *pd = static_cast<ibv_pd *>(calloc(1, sizeof(ibv_pd)));
    if (!pd)
        return nullptr;
    pd->context = ctx;
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    pd->handle = s.next_handle++;
    s.owned[pd] = obj_kind::pd;
    return pd;
}

int p_dealloc_pd(ibv_pd *pd)
{
    provider_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = s.owned.find(pd);
        if (it == s.owned.end() || it->second != obj_kind::pd)
            return -22;
        // The entry goes before the memory does. Were free first, another thread could be given
        // the same address and register it, and this erase would then drop the new object's entry.
        s.owned.erase(it);
    }
    free(pd);
    return 0;
}

// Shared by both registration calls. The range is recorded through key_create but its memory is
// not touched here. Null addresses, zero lengths and foreign pds are refused before the fault knob
// is consulted.
ibv_mr *make_mr(ibv_pd *pd, void *addr, size_t len)
{
    if (!owned_as(pd, obj_kind::pd) || !addr || !len)
        return nullptr;
    if (fault_hit(knob::reg_mr))
        return nullptr;
    auto *mr = static_cast<ibv_mr *>(calloc(1, sizeof(ibv_mr)));
    if (!mr)
        return nullptr;
    uint32_t id = key_create(key_kind::mr, pd, nullptr, addr, len);
    // Zero is the failure value of key_create, so no region ever carries key 0. The mr is not yet
    // in the owned map, and a plain free undoes everything.
    if (!id) {
        free(mr);
        return nullptr;
    }
    mr->context = pd->context;
    mr->pd = pd;
    mr->addr = addr;
    mr->length = len;
    // One id serves for local and remote access, and p_dereg_mr later hands lkey back to
    // key_destroy, so callers must leave it unchanged.
    mr->lkey = mr->rkey = id;
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    mr->handle = s.next_handle++;
    s.owned[mr] = obj_kind::mr;
    return mr;
}

ibv_mr *p_reg_mr(ibv_pd *pd, void *addr, size_t len, int)
{
    return make_mr(pd, addr, len);
}

// The requested iova and the access flags are dropped, so the region is known by its local
// address, just as with p_reg_mr.
ibv_mr *p_reg_mr_iova2(ibv_pd *pd, void *addr, size_t len, uint64_t, unsigned)
{
    return make_mr(pd, addr, len);
}

int p_dereg_mr(ibv_mr *mr)
{
    provider_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = s.owned.find(mr);
        if (it == s.owned.end() || it->second != obj_kind::mr)
            return -22;
        s.owned.erase(it);
    }
    // Runs after the lock is released, and before free because the key is read from mr. Only the
    // caller that erased the entry gets here, so the key is destroyed once.
    key_destroy(mr->lkey);
    free(mr);
    return 0;
}

// Positional initialisers, so the order must match the fields of rdma_plat_provider. The table is
// static because the seam keeps the pointer.
const rdma_plat_provider provider = {
    "kestsim",        p_owns,          p_get_device_list, p_free_device_list, p_device_name,
    p_open_device,    p_close_device,  p_query_device,    p_query_device_ex,  p_query_port,
    p_alloc_pd,       p_dealloc_pd,    p_reg_mr,          p_reg_mr_iova2,     p_dereg_mr,
};

__attribute__((constructor)) void register_at_start()
{
    rdma_plat_register_provider(&provider);
}

} // namespace

void verbs_register()
{
    rdma_plat_register_provider(&provider); // -17 after the constructor; harmless
}

// Copies the entry under the lock, so a later listing cannot change what the caller holds. Entries
// are made only by p_get_device_list, so a device must have been listed first.
bool verbs_device_info(ibv_device *dev, sim_device_info &out)
{
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.info.find(dev);
    if (it == s.info.end())
        return false;
    out = it->second;
    return true;
}

ibv_context *verbs_open(ibv_device *dev)
{
    if (!owned_as(dev, obj_kind::device))
        return nullptr;
    auto *ctx = static_cast<ibv_context *>(calloc(1, sizeof(ibv_context)));
    if (!ctx)
        return nullptr;
    ctx->device = dev;
    // calloc would leave 0, which is a real descriptor; -1 marks that there is no file behind the
    // context.
    ctx->cmd_fd = -1;
    ctx->async_fd = -1;
    ctx->num_comp_vectors = 1;
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.owned[ctx] = obj_kind::context;
    return ctx;
}

// Does not look for pds still made on ctx, and they keep a pointer to it, so they should be
// released first.
int verbs_close(ibv_context *ctx)
{
    provider_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = s.owned.find(ctx);
        if (it == s.owned.end() || it->second != obj_kind::context)
            return -22;
        s.owned.erase(it);
    }
    free(ctx);
    return 0;
}

bool verbs_is_pd(const ibv_pd *pd)
{
    return owned_as(pd, obj_kind::pd);
}

// Reads pd without checking it, so the caller must pass a live one; verbs_is_pd tells. The owner
// pointer is stored as given and never freed here.
ibv_qp *verbs_create_qp(ibv_pd *pd, void *owner)
{
    auto *qp = static_cast<ibv_qp *>(calloc(1, sizeof(ibv_qp)));
    if (!qp)
        return nullptr;
    qp->context = pd->context;
    qp->pd = pd;
    qp->qp_type = IBV_QPT_RC;
    // Starts ready to send, with no walk through the INIT and RTR states.
    qp->state = IBV_QPS_RTS;
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    // Numbers start at 256 and are not reused after a destroy, so the second qp is 257 even if the
    // first is gone.
    qp->qp_num = s.next_qpn++;
    qp->handle = s.next_handle++;
    s.owned[qp] = obj_kind::qp;
    s.qp_owner[qp] = owner;
    return qp;
}

// Frees qp whether or not it was found in the maps, so it must come from verbs_create_qp and be
// passed once.
void verbs_destroy_qp(ibv_qp *qp)
{
    provider_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.owned.erase(qp);
        s.qp_owner.erase(qp);
    }
    free(qp);
}

// Null means either an unknown qp or one created with a null owner.
void *verbs_qp_owner(const ibv_qp *qp)
{
    provider_state &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.qp_owner.find(qp);
    return it == s.qp_owner.end() ? nullptr : it->second;
}

} // namespace kestsim
