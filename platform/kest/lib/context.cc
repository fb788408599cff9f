// Emulation contexts, PCI function records, hot-plug, hot-unplug and VF rescan.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/kest/common/simlog.h"
#include "platform/kest/lib/internal.h"
#include "platform/kest/virtio/vctrl.h"

namespace kestsim {

namespace {

// Opening a manager device maps a file for each PCI function, wraps it in a sim_fn and publishes a
// kest_pci record for it. Public pointers lead back to their private objects through the enclosing
// node and a liveness check. fns owns the functions, while pfs, indexed by kind_slot, and the vfs
// lists only point into it. Listing, hot-plug, unplug and rescan hold the context's mu; the
// context map and last hot-plug attributes are process-wide, with mutexes of their own. Replaced
// records stay allocated until the context closes.
std::mutex g_ctx_mu;
// Allocated once and not destroyed, so a lookup during process exit still finds a valid map.
std::unordered_map<const ibv_context *, sim_ctx *> &ctx_map()
{
    static auto *m = new std::unordered_map<const ibv_context *, sim_ctx *>;
    return *m;
}

std::mutex g_hp_mu;
kest_hotplug_attr g_last_hotplug{};

kest_pci_type pci_type_of(fn_kind k, bool vf)
{
    switch (k) {
    case fn_kind::nvme:
        return vf ? kest_pci_type::nvme_vf : kest_pci_type::nvme_pf;
    case fn_kind::vblk:
        return vf ? kest_pci_type::virtio_blk_vf : kest_pci_type::virtio_blk_pf;
    case fn_kind::vfs:
        return vf ? kest_pci_type::virtio_fs_vf : kest_pci_type::virtio_fs_pf;
    }
    // Reached only by a value outside the enum, which is possible because fill_record casts the
    // kind from a number in the function file.
    return kest_pci_type::nvme_pf;
}

bool kind_of_emu(uint32_t t, fn_kind &k)
{
    // The accepted values are single bits, so kest_hotplug_pf can test the same number against the
    // manager's types mask. On false, k is left unset.
    switch (t) {
    case 1:
        k = fn_kind::nvme;
        return true;
    case 4:
        k = fn_kind::vblk;
        return true;
    case 8:
        k = fn_kind::vfs;
        return true;
    default:
        return false;
    }
}

void copy_text(char *dst, size_t n, const char *src)
{
    snprintf(dst, n, "%s", src);
}

sim_ctx *ctx_of(kest_context *pub)
{
    // pub must be the one embedded in a sim_ctx node, as kest_open returns it; the private context
    // is found from its address. Entry points turn a null result into their own error.
    if (!pub)
        return nullptr;
    sim_ctx *c = node<kest_context, sim_ctx>::of(pub)->impl;
    return check_live(c, c->magic, "context call") ? c : nullptr;
}

// Maps a function (creating its file when needed) and its VFs.
sim_fn *add_fn(sim_ctx *c, const fn_identity &id, sim_fn *parent, int &rc)
{
    auto fn = std::make_unique<sim_fn>();
    fn->ctx = c;
    fn->id = id;
    fn->parent = parent;
    std::string path = fn_path(c->desc.name, id.kind, id.pf_index, id.is_vf, id.vf_index);
    rc = map_function(path, &fn->id, fn->map);
    if (rc) {
        simlog::err("simulated adapter: cannot map %s: %s", path.c_str(), strerror(-rc));
        return nullptr;
    }
    store(fn->hdr()->service_pid, static_cast<uint32_t>(getpid()));
    // Moving the owner into fns does not move the sim_fn itself, so raw pointers kept in pfs, vfs
    // and parent stay valid as fns grows.
    sim_fn *raw = fn.get();
    c->fns.push_back(std::move(fn));
    return raw;
}

sim_fn *add_pf(sim_ctx *c, const fn_desc &pf, int &rc)
{
    // On failure the functions added so far remain in c->fns, and destroy_ctx unmaps them. A PF is
    // returned only when its VFs are mapped too.
    sim_fn *fn = add_fn(c, pf.id, nullptr, rc);
    if (!fn)
        return nullptr;
    for (auto &vf : pf.vfs) {
        sim_fn *v = add_fn(c, vf.id, fn, rc);
        if (!v)
            return nullptr;
        fn->vfs.push_back(v);
    }
    return fn;
}

void fill_record(kest_pci &p, sim_fn *fn)
{
    fn_header *h = fn->hdr();
    p.type = pci_type_of(static_cast<fn_kind>(h->kind), h->is_vf);
    // A VF is numbered within its PF, a PF within its kind.
    p.index = h->is_vf ? h->vf_index : h->pf_index;
    p.plugged = load(h->plugged) != 0;
    p.hot_plugged = load(h->hot_plugged) != 0;
    uint32_t hs = load(h->hotplug_state);
    // Becomes 1 only for a plugged PF whose state in the file is 2 or 3. A VF or an unplugged PF
    // reports 0 whatever the file holds.
    p.hotplug_state = (!h->is_vf && p.plugged && (hs == 2 || hs == 3)) ? 1 : 0;
    copy_text(p.bdf, sizeof(p.bdf), h->bdf);
    copy_text(p.vuid, sizeof(p.vuid), h->vuid);
    p.vendor_id = h->vendor_id;
    p.device_id = h->device_id;
    p.subsys_vendor_id = h->subsys_vendor_id;
    p.subsys_id = h->subsys_id;
    p.class_code = h->class_code;
    p.num_msix = h->num_msix;
    p.total_vfs = h->total_vfs;
}

// Builds a PF's VF records for the first n VFs (the old ones are retired, not freed).
int build_vf_records(sim_fn *pf, uint32_t n)
{
    // n must not exceed pf->vfs.size(); both callers see to that. pf->rec must already be set,
    // because the new records point to it as their parent.
    sim_ctx *c = pf->ctx;
    // Allocated before anything is changed, so -12 leaves the old records and array in use. For n
    // = 0 the array is null.
    auto **arr = n ? static_cast<kest_pci **>(calloc(n, sizeof(kest_pci *))) : nullptr;
    if (n && !arr)
        return -12;
    for (uint32_t i = 0; i < n; i++) {
        sim_fn *vf = pf->vfs[i];
        auto *rec = new pci_node{};
        rec->impl = vf;
        fill_record(rec->pub, vf);
        rec->pub.parent = &pf->rec->pub;
        if (vf->rec && strict())
            memset(&vf->rec->pub, 0xA5, sizeof(vf->rec->pub)); // retired: poisoned
        vf->rec = rec;
        c->records.push_back(rec);
        arr[i] = &rec->pub;
    }
    // VFs from n upwards lose their record but stay mapped. With four VFs and n = 1, VFs 1 to 3
    // end up with a null rec, and a later rescan can give them new ones.
    for (uint32_t i = n; i < pf->vfs.size(); i++) {
        if (pf->vfs[i]->rec && strict())
            memset(&pf->vfs[i]->rec->pub, 0xA5, sizeof(pf->vfs[i]->rec->pub));
        pf->vfs[i]->rec = nullptr;
    }
    // Old arrays stay allocated until the context closes.
    if (arr)
        c->vf_arrays.push_back(arr);
    pf->rec->pub.vfs = arr;
    pf->rec->pub.num_vfs = n;
    return 0;
}

int make_pf_record(sim_fn *pf)
{
    auto *rec = new pci_node{};
    rec->impl = pf;
    fill_record(rec->pub, pf);
    // Set before build_vf_records, which takes this record's address as the parent of the VF
    // records.
    pf->rec = rec;
    pf->ctx->records.push_back(rec);
    uint32_t n = load(pf->hdr()->num_vfs);
    if (n > pf->vfs.size())
        n = static_cast<uint32_t>(pf->vfs.size()); // host-written: clamp
    return build_vf_records(pf, n);
}

void refresh_counts(sim_ctx *c)
{
    // The indexes are those of kind_slot. Unplugged PFs count too, since they keep their place in
    // the list.
    c->n.pub.pf_count[KEST_PF_SLOT_NVME] = static_cast<uint32_t>(c->pfs[0].size());
    c->n.pub.pf_count[KEST_PF_SLOT_VIRTIO_BLK] = static_cast<uint32_t>(c->pfs[1].size());
    c->n.pub.pf_count[KEST_PF_SLOT_VIRTIO_FS] = static_cast<uint32_t>(c->pfs[2].size());
}

// Hot-plugged PFs of an earlier run come back from their files.
void scan_hotplugged(sim_ctx *c)
{
    for (fn_kind k : {fn_kind::nvme, fn_kind::vblk, fn_kind::vfs}) {
        auto &pfs = c->pfs[kind_slot(k)];
        for (;;) {
            // Numbering continues after the PFs already listed: with two of them, the first file
            // tried has index 2. The scan of a kind ends at the first missing file, so indexes
            // stay without gaps.
            uint32_t idx = static_cast<uint32_t>(pfs.size());
            std::string path = fn_path(c->desc.name, k, idx, false, 0);
            if (access(path.c_str(), F_OK) != 0)
                break;
            auto fn = std::make_unique<sim_fn>();
            fn->ctx = c;
            // The flag, kind and index in the header must agree with the file's name before the
            // file is accepted as a hot-plugged PF.
            if (map_existing(path, fn->map) != 0 || !load(fn->hdr()->hot_plugged) ||
                fn->hdr()->kind != static_cast<uint32_t>(k) || fn->hdr()->pf_index != idx) {
                unmap_function(fn->map);
                break;
            }
            fn_header *h = fn->hdr();
            // The manager's description does not list this PF, so its identity is rebuilt from the
            // header.
            fn->id.kind = k;
            fn->id.pf_index = idx;
            fn->id.manager = c->desc.name;
            fn->id.bdf = h->bdf;
            fn->id.vuid = h->vuid;
            fn->id.total_vfs = h->total_vfs;
            fn->id.mem_size = h->mem_size;
            fn->id.mem_base = h->mem_base;
            fn->id.hot_plugged = true;
            store(h->service_pid, static_cast<uint32_t>(getpid()));
            sim_fn *raw = fn.get();
            c->fns.push_back(std::move(fn));
            bool ok = true;
            for (uint32_t v = 0; v < h->total_vfs && ok; v++) {
                auto vf = std::make_unique<sim_fn>();
                vf->ctx = c;
                vf->parent = raw;
                if (map_existing(fn_path(c->desc.name, k, idx, true, v), vf->map) != 0) {
                    ok = false;
                    break;
                }
                raw->vfs.push_back(vf.get());
                c->fns.push_back(std::move(vf));
            }
            // The PF already sits in fns and is unmapped with the context, but it is not listed
            // because one of its VFs could not be mapped. The scan of this kind ends here.
            if (!ok)
                break;
            pfs.push_back(raw);
            c->hotplugged += load(h->plugged) ? 1 : 0;
        }
    }
}

void destroy_ctx(sim_ctx *c)
{
    // Handles what the containers do not release themselves: mappings, records and arrays. The
    // sim_fn objects live on until the sim_ctx is deleted.
    for (auto &fn : c->fns)
        unmap_function(fn->map);
    for (pci_node *r : c->records)
        delete r;
    c->records.clear();
    for (kest_pci **a : c->vf_arrays)
        free(a);
    c->vf_arrays.clear();
}

} // namespace

int kind_slot(fn_kind k)
{
    return k == fn_kind::nvme ? 0 : k == fn_kind::vblk ? 1 : 2;
}

sim_fn *fn_of(kest_pci *pci)
{
    if (!pci)
        return nullptr;
    // The record must be one embedded in a pci_node. Null means no record, no function behind it,
    // or a function that failed the liveness check, such as one whose slot was reused.
    sim_fn *fn = pci_node::of(pci)->impl;
    if (!fn || !check_live(fn, fn->magic, "PCI record"))
        return nullptr;
    return fn;
}

sim_ctx *ctx_of_ibv(const ibv_context *ibv)
{
    std::lock_guard<std::mutex> lk(g_ctx_mu);
    // Null for a verbs context that kest_open did not register or that kest_close has already
    // removed.
    auto it = ctx_map().find(ibv);
    return it == ctx_map().end() ? nullptr : it->second;
}

kest_hotplug_attr last_hotplug_attr()
{
    // Copied under the lock, since a hot-plug on another context may overwrite it. The value is
    // all zero until a hot-plug has succeeded.
    std::lock_guard<std::mutex> lk(g_hp_mu);
    return g_last_hotplug;
}

} // namespace kestsim

using namespace kestsim;

extern "C" kest_context *kest_open(ibv_device *dev)
{
    verbs_register();
    if (!dev || fault_hit(knob::open))
        return nullptr;
    sim_device_info info;
    if (!verbs_device_info(dev, info) || !info.manager)
        return nullptr; // rdma-core devices and plain simulated devices are no emulation managers
    ibv_context *ibv = verbs_open(dev);
    if (!ibv)
        return nullptr;
    auto *c = new sim_ctx;
    // The link back from the embedded public struct; ctx_of depends on it.
    c->n.impl = c;
    c->desc = info.desc;
    c->dir = sim_dir() + "/" + c->desc.name;
    int rc = 0;
    for (fn_kind k : {fn_kind::nvme, fn_kind::vblk, fn_kind::vfs})
        for (auto &pf : c->desc.pfs(k)) {
            sim_fn *fn = add_pf(c, pf, rc);
            if (!fn) {
                // Functions mapped before the failure are released here. The context is not yet in
                // ctx_map, so no lookup can have found it.
                destroy_ctx(c);
                delete c;
                verbs_close(ibv);
                return nullptr;
            }
            c->pfs[kind_slot(k)].push_back(fn);
        }
    // Must follow the described PFs, because the scan takes its first index from the length of the
    // list, and precede the record loop, so that recovered PFs get records too.
    scan_hotplugged(c);
    for (auto &slot : c->pfs)
        for (sim_fn *pf : slot)
            make_pf_record(pf);
    kest_context &p = c->n.pub;
    p.ibv_ctx = ibv;
    refresh_counts(c);
    const manager_desc &m = c->desc;
    p.supported_types = m.types;
    p.max_nsid = m.max_nsid;
    p.max_namespaces = m.max_namespaces;
    p.max_sqs = m.max_sqs;
    p.max_cqs = m.max_cqs;
    p.max_nvme_qdepth = m.max_nvme_qdepth;
    p.max_vfs = m.max_vfs;
    p.max_vblk_queues = m.max_vblk_queues;
    p.max_vfs_queues = m.max_vfs_queues;
    p.hotplug_manager = m.hotplug;
    p.cooperative_unplug = m.cooperative_unplug;
    p.cq_no_interrupts = m.cq_no_interrupts;
    p.zero_copy = m.zero_copy;
    p.destroy_sq_counters_before_reopen = m.destroy_sq_counters_before_reopen;
    {
        // Registered last, so ctx_of_ibv cannot return a half-filled context.
        std::lock_guard<std::mutex> lk(g_ctx_mu);
        ctx_map()[ibv] = c;
    }
    return &p;
}

extern "C" int kest_close(kest_context *pub)
{
    sim_ctx *c = ctx_of(pub);
    if (!c)
        return -22;
    // Open devices may still use the function mappings that destroy_ctx removes, so the close is
    // refused and the context stays usable.
    if (c->open_devices.load() > 0) {
        report_misuse(misuse_kind::teardown_order, "kest_close: context %s has %d open devices", c->desc.name.c_str(),
                      c->open_devices.load());
        return -16;
    }
    {
        // Removed before verbs_close, so no lookup finds a context whose verbs side is gone, and a
        // new ibv_context at the same address cannot match this one.
        std::lock_guard<std::mutex> lk(g_ctx_mu);
        ctx_map().erase(pub->ibv_ctx);
    }
    verbs_close(pub->ibv_ctx);
    destroy_ctx(c);
    // The mark lets ctx_of recognise a late call with the old pointer. For that reason the memory
    // goes to quarantine with its deleter instead of being deleted here.
    c->magic = magic_dead;
    quarantine(c, [](void *p) { delete static_cast<sim_ctx *>(p); });
    return 0;
}

extern "C" int kest_nvme_pci_functions_cleanup(kest_context *pub)
{
    sim_ctx *c = ctx_of(pub);
    if (!c)
        return -22;
    // Service-side leftovers of an earlier run: its pid. Registers, plugged PFs and hot-plug states stay.
    std::lock_guard<std::mutex> lk(c->mu);
    for (sim_fn *pf : c->pfs[0]) {
        store(pf->hdr()->service_pid, static_cast<uint32_t>(getpid()));
        for (sim_fn *vf : pf->vfs)
            store(vf->hdr()->service_pid, static_cast<uint32_t>(getpid()));
    }
    return 0;
}

extern "C" int kest_virtio_blk_pci_functions_cleanup(kest_context *pub)
{
    sim_ctx *c = ctx_of(pub);
    if (!c)
        return -22;
    std::lock_guard<std::mutex> lk(c->mu);
    for (sim_fn *pf : c->pfs[1])
        store(pf->hdr()->service_pid, static_cast<uint32_t>(getpid()));
    return 0;
}

extern "C" int kest_get_pf_list(kest_context *pub, kest_emu_type type, kest_pci **arr)
{
    sim_ctx *c = ctx_of(pub);
    fn_kind k;
    if (!c || !arr || !kind_of_emu(static_cast<uint32_t>(type), k))
        return -22;
    std::lock_guard<std::mutex> lk(c->mu);
    // arr needs room for pf_count entries of this kind, because unplugged PFs are listed as well,
    // with plugged set to 0. The pointers refer to the context's own records and are not the
    // caller's to free.
    auto &pfs = c->pfs[kind_slot(k)];
    int n = 0;
    for (sim_fn *pf : pfs) {
        // The plugged flags follow the files (hot-plug state is read at open only).
        uint8_t plugged = load(pf->hdr()->plugged) != 0;
        if (pf->rec->pub.plugged != plugged)
            pf->rec->pub.plugged = plugged;
        arr[n++] = &pf->rec->pub;
    }
    return n;
}

extern "C" kest_pci *kest_hotplug_pf(kest_context *pub, const kest_hotplug_attr *attr)
{
    sim_ctx *c = ctx_of(pub);
    fn_kind k;
    if (!c || !attr || fault_hit(knob::hotplug_pf))
        return nullptr;
    // The type must be a known kind that this manager offers, and the manager must support
    // hot-plug.
    if (!kind_of_emu(attr->type, k) || !(c->desc.types & attr->type) || !c->desc.hotplug)
        return nullptr;
    if (attr->total_vfs > c->desc.max_vfs)
        return nullptr;
    std::lock_guard<std::mutex> lk(c->mu);
    // The slot limit covers the three kinds together. Only PFs that are both hot-plugged and
    // plugged use one, so an unplug frees a slot.
    uint32_t plugged_hp = 0;
    for (auto &slot : c->pfs)
        for (sim_fn *pf : slot)
            plugged_hp += load(pf->hdr()->hot_plugged) && load(pf->hdr()->plugged);
    if (plugged_hp >= c->desc.hotplug_slots)
        return nullptr;
    auto &pfs = c->pfs[kind_slot(k)];
    uint32_t idx = static_cast<uint32_t>(pfs.size());
    // Reuses the first hot-plugged PF that is now unplugged and has no device open; PFs from the
    // manager's description do not qualify. Without a match, idx stays at the end of the list.
    for (uint32_t i = 0; i < pfs.size(); i++)
        if (load(pfs[i]->hdr()->hot_plugged) && !load(pfs[i]->hdr()->plugged) && !pfs[i]->dev) {
            idx = i;
            break;
        }
    fn_desc d;
    fn_identity &id = d.id;
    id.kind = k;
    id.pf_index = idx;
    char bdf[32];
    // The bus number is 0xA0 plus 0x10 for each kind slot plus the index: virtio-blk PF 2 gives
    // 0xA0 + 0x10 + 2 = 0xB2, so "0000:b2:00.0".
    snprintf(bdf, sizeof(bdf), "0000:%02x:00.0", 0xA0 + 0x10 * kind_slot(k) + idx);
    id.bdf = bdf;
    id.vendor_id = attr->vendor_id;
    id.device_id = attr->device_id;
    id.subsys_vendor_id = attr->subsys_vendor_id;
    id.subsys_id = attr->subsys_id;
    id.class_code = attr->class_code;
    id.revision_id = attr->revision_id;
    // A request for 0 vectors gets 2.
    id.num_msix = attr->num_msix ? attr->num_msix : 2;
    id.total_vfs = attr->total_vfs;
    id.num_vfs = 0;
    id.hot_plugged = true;
    memcpy(id.init_regs, attr->regs.raw, sizeof(id.init_regs));
    if (k == fn_kind::nvme) {
        id.cap = attr->regs.nvme.cap;
        id.vs = attr->regs.nvme.vs;
    }
    finish_pf(c->desc, d);
    // A reused slot starts from a fresh file.
    unlink(fn_path(c->desc.name, k, idx, false, 0).c_str());
    for (uint32_t v = 0; v < id.total_vfs; v++)
        unlink(fn_path(c->desc.name, k, idx, true, v).c_str());
    int rc = 0;
    sim_fn *fn = add_pf(c, d, rc);
    if (!fn)
        return nullptr;
    // A reused slot is replaced in place, so other PFs keep their index. The old sim_fn stays in
    // fns until close, and magic_dead makes a record that still points to it fail in fn_of.
    if (idx < pfs.size()) {
        if (strict() && pfs[idx]->rec)
            memset(&pfs[idx]->rec->pub, 0xA5, sizeof(kest_pci));
        pfs[idx]->magic = magic_dead;
        pfs[idx] = fn;
    } else {
        pfs.push_back(fn);
    }
    make_pf_record(fn);
    refresh_counts(c);
    if (k != fn_kind::nvme)
        virtio::present_initial(fn, attr->regs);
    {
        // Stored only after the plug has succeeded, so a refused request leaves the previous
        // attributes in place.
        std::lock_guard<std::mutex> hl(g_hp_mu);
        g_last_hotplug = *attr;
    }
    return &fn->rec->pub;
}

extern "C" int kest_hotunplug_pf(kest_pci *pci)
{
    sim_fn *fn = fn_of(pci);
    // A function with a parent is a VF, which cannot be unplugged by itself; it follows its PF
    // below.
    if (!fn || fn->parent)
        return -22;
    sim_ctx *c = fn->ctx;
    std::lock_guard<std::mutex> lk(c->mu);
    if (!load(fn->hdr()->plugged))
        return -19;
    if (fn->dev)
        return -16; // a device is still open on it
    // Only the flags change. The files, mappings and index stay, so list positions do not shift,
    // and kest_get_pf_list keeps reporting the PF as unplugged.
    store(fn->hdr()->plugged, 0u);
    fn->rec->pub.plugged = 0;
    for (sim_fn *vf : fn->vfs)
        store(vf->hdr()->plugged, 0u);
    return 0;
}

extern "C" int kest_rescan_vfs(kest_pci *pf, uint32_t num_vfs)
{
    sim_fn *fn = fn_of(pf);
    // The upper bound is the number of VFs mapped with the PF. Even an unchanged num_vfs builds
    // new records, so callers must fetch VF pointers from pf->vfs again; 0 leaves that array null.
    if (!fn || fn->parent || num_vfs > fn->vfs.size())
        return -22;
    std::lock_guard<std::mutex> lk(fn->ctx->mu);
    return build_vf_records(fn, num_vfs);
}

extern "C" int kest_query_relaxed_ordering_caps(ibv_context *ibv, kest_relaxed_ordering_caps *caps)
{
    // A verbs context that belongs to no open emulation context gives -19, and so does a null
    // caps.
    sim_ctx *c = ctx_of_ibv(ibv);
    if (!c || !caps)
        return -19;
    const uint8_t *f = c->desc.ro_caps;
    caps->relaxed_ordering_write_pci_enabled = f[0];
    caps->relaxed_ordering_write = f[1];
    caps->relaxed_ordering_read = f[2];
    caps->relaxed_ordering_write_umr = f[3];
    caps->relaxed_ordering_read_umr = f[4];
    return 0;
}
