// Emulated NVMe device: library device, register image, start/stop/reopen, namespaces and counters.
#include "device/nvme_emu_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kest.h>
#include "device/pci_mgr.h"
#include <rdma_plat.h>
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/memp.h"

namespace {

// Opens one emulated PF or VF through the kest library and serves register access, start and stop,
// namespaces and traffic counters on it. Opening gathers the limits, counters, library device,
// queue arrays and RDMA registrations in one zeroed struct, so close can also undo a partly built
// one. A register read refreshes the state from the library and notices when the host disables the
// function; that only marks the device, and the next start closes and reopens the library device
// with the saved attributes. A failed reopen leaves no library device, so register, namespace and
// hot-plug calls check for null first.
constexpr uint32_t CC_OFFSET = 0x14;
// Inclusive bound: nvme_emu_mmio_write looks at no register row after this one when it builds a
// modify mask.
constexpr uint32_t LAST_MODIFY_ROW = NVME_REG_ROW_ACQ;

// Shared by open and start, so a reopened device gets the same function and the same controller
// counter set as the first one. Any func_type other than VF is opened as a PF.
kest_device_attr make_attr(const nvme_emu_open_attr &a)
{
    kest_device_attr attr{};
    attr.type = a.func_type == NVME_EMU_FUNC_VF ? kest_pci_type::nvme_vf : kest_pci_type::nvme_pf;
    attr.pf_index = a.pf_index;
    attr.vf_index = a.vf_index;
    attr.ctrl_counters_id = a.ctrl_counters_id;
    return attr;
}

// The image the library keeps is bar_len bytes; anything outside it is refused.
bool bar_range_ok(const nvme_emu_dev *dev, uint32_t offset, uint32_t len)
{
    // Needs a non-null kdev, which both callers check first. The limit is the smaller of the
    // library's image and the fixed array in nvme_dev_state, because the write path copies through
    // that array.
    uint32_t limit = dev->kdev->bar_len;
    if (limit > sizeof(nvme_dev_state::bar))
        limit = sizeof(nvme_dev_state::bar);
    // Subtracting instead of adding keeps the test free of 32-bit wraparound: offset 0x14 with len
    // 0xfffffff0 would add up to 4 and pass, but limit - 0x14 is far smaller than that len. An
    // empty access exactly at the limit is accepted.
    return offset <= limit && len <= limit - offset;
}

void destroy_sq_counters(nvme_emu_dev *dev)
{
    // The array is still null when an open fails early, and close comes through here in that case
    // too.
    if (!dev->sq_counters)
        return;
    // Starts at 1 because nvme_emu_create_sq makes no counter set for the admin queue, so slot 0
    // stays null.
    for (uint32_t i = 1; i < dev->num_queues; i++) {
        if (dev->sq_counters[i]) {
            kest_nvme_destroy_sq_counters(dev->sq_counters[i]);
            // Cleared so that nvme_emu_create_sq makes a new set after a reopen and close does not
            // destroy this one twice.
            dev->sq_counters[i] = nullptr;
        }
    }
}

void fill_counters(const kest_nvme_counter_data &d, nvme_emu_counters *out)
{
    // Counts are in units of 512 bytes. The cast comes before the multiplication so the product is
    // 64 bits wide: 8388608 units give 4294967296 bytes, one more than 32 bits can hold.
    out->read_bytes = static_cast<uint64_t>(d.units_read) * 512;
    out->write_bytes = static_cast<uint64_t>(d.units_written) * 512;
    out->read_cmds = d.read_cmds;
    out->write_cmds = d.write_cmds;
}

} // namespace

// Returns a device that is open but not started, or null. Up to the function checks only the
// struct itself is owned and a plain free is enough; from the controller counters on, each failure
// goes through nvme_emu_dev_close. The config and pool pointers are kept, not copied, so both must
// outlive the device.
nvme_emu_dev *nvme_emu_dev_open(const char *emu_manager, const char *rdma_dev, const kest_config *config,
                                memp *pool, nvme_emu_mmio_cb cb, void *cb_ctx, uint32_t *num_queues)
{
    // Zeroed memory is what lets close tell which resources were acquired: a null pointer means
    // there is nothing to release.
    auto *dev = static_cast<nvme_emu_dev *>(calloc(1, sizeof(nvme_emu_dev)));
    if (!dev)
        return nullptr;
    *num_queues = 0;

    dev->kest_ctx = qorv_kest_get_kest_context(emu_manager);
    if (!dev->kest_ctx) {
        tarn_log_err("failed to open kest ctx");
        free(dev);
        return nullptr;
    }
    kest_context *ctx = dev->kest_ctx;
    uint32_t pf_index = config ? config->pci_func : 0;
    // A negative VF index selects the physical function itself, which is also the choice without a
    // configuration.
    int32_t vf_index = config ? config->pci_vfunc : -1;
    uint32_t pf_count = kest_pf_count(ctx, kest_emu_type::nvme);
    if (pf_index >= pf_count) {
        tarn_log_err("dev 0x%p supports only %d emulated physical functions.                    Function id %d is "
                     "needed",
                     static_cast<void *>(dev), static_cast<int>(pf_count), static_cast<int>(pf_index));
        free(dev);
        return nullptr;
    }

    // These limits must be in place before nvme_emu_set_num_queues below, which derives the queue
    // count from max_sqs and max_cqs.
    dev->max_namespaces = ctx->max_namespaces;
    dev->max_nsid = ctx->max_nsid;
    dev->max_sqs = ctx->max_sqs;
    dev->max_cqs = ctx->max_cqs;
    dev->open_attr.pf_index = pf_index;
    if (vf_index < 0) {
        dev->open_attr.func_type = NVME_EMU_FUNC_PF;
    } else {
        int count = 0;
        kest_pci **pfs = qorv_kest_get_kest_pci_list(kest_emu_type::nvme, emu_manager, &count);
        // A missing list, a short list or an empty slot counts as zero VFs, so every VF index is
        // then refused. With num_vfs 8, indexes 0 to 7 pass. The number is copied out before the
        // list is freed.
        uint32_t vfs = (pfs && static_cast<int>(pf_index) < count && pfs[pf_index]) ? pfs[pf_index]->num_vfs : 0;
        free(pfs);
        if (static_cast<uint32_t>(vf_index) >= vfs) {
            tarn_log_err("dev 0x%p supports only %d emulated virtual functions. Function id %d is needed",
                         static_cast<void *>(dev), static_cast<int>(vfs), static_cast<int>(vf_index));
            free(dev);
            return nullptr;
        }
        dev->open_attr.func_type = NVME_EMU_FUNC_VF;
        dev->open_attr.vf_index = static_cast<uint32_t>(vf_index);
    }

    // Created ahead of the library device because the id of the set is one of the attributes that
    // device is opened with.
    dev->ctrl_counters = kest_nvme_create_ctrl_counters(ctx);
    if (!dev->ctrl_counters) {
        tarn_log_err("dev 0x%p can't create ctrl counters with id 0x%x", static_cast<void *>(dev), pf_index);
        goto fail;
    }
    dev->open_attr.ctrl_counters_id = dev->ctrl_counters->id;
    {
        kest_device_attr attr = make_attr(dev->open_attr);
        dev->kdev = kest_open_device(ctx, &attr);
    }
    if (!dev->kdev) {
        tarn_log_err("dev 0x%p can't create kest device with id 0x%x", static_cast<void *>(dev), pf_index);
        goto fail;
    }

    dev->mmio_cb = cb;
    dev->cb_ctx = cb_ctx;
    dev->config = config;
    dev->pool = pool;
    // Without PCI data both ids stay 0 from the zeroed allocation.
    if (dev->kdev->pci) {
        dev->vendor_id = dev->kdev->pci->vendor_id;
        dev->subsys_vendor_id = dev->kdev->pci->subsys_vendor_id;
    }

    nvme_emu_set_num_queues(dev, config, &dev->num_queues);
    if (dev->num_queues == 0) {
        tarn_log_err("dev 0x%p has no queues", static_cast<void *>(dev));
        goto fail;
    }
    // Both arrays are indexed by SQ id with the admin queue at 0, so num_queues is also the bound
    // that later SQ id checks use.
    dev->sqs = static_cast<nvme_emu_sq **>(calloc(dev->num_queues, sizeof(nvme_emu_sq *)));
    dev->sq_counters =
        static_cast<kest_nvme_sq_counters **>(calloc(dev->num_queues, sizeof(kest_nvme_sq_counters *)));
    if (!dev->sqs || !dev->sq_counters) {
        tarn_log_err("dev 0x%p failed to allocated SQs array", static_cast<void *>(dev));
        goto fail;
    }

    // The register model is given the device as callback context. This has to follow the library
    // device's creation, as nvme_emu_mmio_read and nvme_emu_mmio_write return -1 while kdev is
    // null.
    if (nvme_bar_init(nvme_emu_mmio_read, &dev->bar, dev) != 0) {
        tarn_log_err("dev 0x%p failed to init BAR", static_cast<void *>(dev));
        goto fail;
    }
    if (nvme_bar_init_modify(nvme_emu_mmio_write, &dev->bar, dev) != 0) {
        tarn_log_err("dev 0x%p failed to init modify BAR", static_cast<void *>(dev));
        goto fail;
    }

    {
        ibv_context *ibv_ctx = qorv_kest_get_ibv_context(rdma_dev);
        if (!ibv_ctx) {
            tarn_log_err("failed to find ibv context for %s", rdma_dev ? rdma_dev : "(null)");
            goto fail;
        }
        // This protection domain carries the pool registration, and later the bounce buffers, DMA
        // queues and cross keys of the SQs.
        dev->pd = rdma_plat_alloc_pd(ibv_ctx);
        if (!dev->pd) {
            tarn_log_err("failed to alloc pd for %s", rdma_dev);
            goto fail;
        }
        // The pool is optional. When it is registered once here, requests whose buffers lie inside
        // it need no registration of their own.
        if (pool) {
            dev->pool_mr = kest_reg_mr(dev->pd, memp_get_buffer(pool), memp_get_size(pool));
            if (!dev->pool_mr) {
                tarn_log_err("failed to alloc mr for %s", rdma_dev);
                goto fail;
            }
        }
    }

    dev->started = false;
    snprintf(dev->emulator_name, sizeof(dev->emulator_name), "%s", NVME_EMU_EMULATOR_NAME);
    dev->num_vfs = 0;
    *num_queues = dev->num_queues;
    if (dev->open_attr.func_type == NVME_EMU_FUNC_PF)
        tarn_log_info("kest dev 0x%p on PF%d is opened successfully", static_cast<void *>(dev),
                      static_cast<int>(pf_index));
    else
        tarn_log_info("kest dev 0x%p on PF%d VF%d is opened successfully", static_cast<void *>(dev),
                      static_cast<int>(pf_index), static_cast<int>(vf_index));
    return dev;

fail:
    nvme_emu_dev_close(dev);
    return nullptr;
}

// Releases in dependency order: the pool registration before its protection domain, and SQ counter
// sets before the library device. SQs and namespaces are not destroyed here, only the SQ pointer
// array is freed, so the caller must delete them beforehand. Null is accepted, as is a device
// whose open stopped halfway.
void nvme_emu_dev_close(nvme_emu_dev *dev)
{
    if (!dev)
        return;
    if (dev->pool_mr)
        kest_dereg_mr(dev->pool_mr);
    if (dev->pd)
        rdma_plat_dealloc_pd(dev->pd);
    destroy_sq_counters(dev);
    free(dev->sqs);
    free(dev->sq_counters);
    if (dev->kdev)
        kest_close_device(dev->kdev);
    if (dev->ctrl_counters)
        kest_nvme_destroy_ctrl_counters(dev->ctrl_counters);
    free(dev);
}

// Returns 0 at once while the device counts as started, even if a reopen is pending. After a host
// disable the caller must therefore stop first, or the reopen never runs. On failure started stays
// false and the call can be repeated.
int nvme_emu_dev_start(nvme_emu_dev *dev)
{
    if (dev->started)
        return 0;
    if (dev->reopen_needed) {
        dev->func_enabled_seen = 0;
        dev->func_enabled_acted = 0;
        // Some contexts want the SQ counter sets gone before the device is closed; otherwise the
        // sets are kept across the reopen.
        if (dev->kest_ctx->destroy_sq_counters_before_reopen)
            destroy_sq_counters(dev);
        if (dev->kdev) {
            kest_close_device(dev->kdev);
            dev->kdev = nullptr; // never used again, even when the open below fails
        }
        kest_device_attr attr = make_attr(dev->open_attr);
        // If this fails, reopen_needed is still set and kdev is null, so the next start skips the
        // close and tries only the open again.
        dev->kdev = kest_open_device(dev->kest_ctx, &attr);
        if (!dev->kdev) {
            tarn_log_err("dev 0x%p can't create kest device with id 0x%x", static_cast<void *>(dev),
                         dev->open_attr.pf_index);
            return -1;
        }
        dev->reopen_needed = false;
    }
    int rc = kest_nvme_init_device(dev->kdev);
    if (rc != 0) {
        tarn_log_err("dev %p failed INIT kest nvme device ret=%d", static_cast<void *>(dev), rc);
        return -1;
    }
    // Both flags begin at 1 so that the first register read reporting the function as disabled is
    // taken for a falling edge.
    dev->func_enabled_seen = 1;
    dev->func_enabled_acted = 1;
    dev->started = true;
    return 0;
}

int nvme_emu_dev_stop(nvme_emu_dev *dev)
{
    if (!dev->started)
        return 0;
    // Cleared before the teardown, so a failed teardown still leaves the device stopped: a second
    // stop returns 0 and a start initialises again.
    dev->started = false;
    int rc = kest_nvme_teardown_device(dev->kdev);
    if (rc != 0) {
        tarn_log_err("dev %p failed to teardown nvme device ret=%d", static_cast<void *>(dev), rc);
        return -1;
    }
    return 0;
}

// Reflects only start and stop. A host disable found by a register read sets reopen_needed and
// leaves this true until the stop.
bool nvme_emu_dev_is_started(const nvme_emu_dev *dev)
{
    return dev->started;
}

bool nvme_emu_is_pf(const nvme_emu_dev *dev)
{
    return dev->open_attr.func_type == NVME_EMU_FUNC_PF;
}

// Runs the owner's callback with the context given at open, not with the device. Without a
// callback it does nothing.
void nvme_emu_progress_mmio(nvme_emu_dev *dev)
{
    if (dev->mmio_cb)
        dev->mmio_cb(dev->cb_ctx);
}

// Besides copying registers, each successful read samples the hot-plug state, the enable state and
// the VF count, so those fields are only as fresh as the last read. Returns 0, or -1 with dst
// untouched.
int nvme_emu_mmio_read(void *ctx, void *dst, uint32_t offset, uint32_t len)
{
    auto *dev = static_cast<nvme_emu_dev *>(ctx);
    if (!dev->kdev)
        return -1; // a reopen failed; the next start tries again
    if (!bar_range_ok(dev, offset, len)) {
        tarn_log_err("dev 0x%p register read 0x%x+%u beyond the BAR image", static_cast<void *>(dev), offset, len);
        return -1;
    }

    // Saved before the query so that a change shows as a difference between the two fields. After
    // an unplug request has stored its state, the next read moves that value here and puts the
    // library's answer in hotplug_state.
    dev->prev_hotplug_state = dev->hotplug_state;
    nvme_dev_state st{};
    if (kest_nvme_query_device(dev->kdev, &st) != 0)
        return -1;
    dev->hotplug_state = st.hotplug_state;
    dev->func_enabled_seen = st.enabled;

    // Only the step from 1 to 0 is a disable. With acted 1 and seen 0 the branch runs once and
    // sets acted to 0; the next read finds 0 and 0 and takes the other branch, as does a step from
    // 0 to 1.
    if (dev->func_enabled_seen != dev->func_enabled_acted && dev->func_enabled_acted == 1) {
        // The host disabled the function: report CC.EN falling and reopen at the next start.
        if (dev->kdev->bar_len > CC_OFFSET)
            dev->kdev->bar[CC_OFFSET] &= static_cast<uint8_t>(~NVME_REG_CC_EN_BIT);
        dev->reopen_needed = true;
        dev->func_enabled_acted = dev->func_enabled_seen;
    } else {
        // While a reopen is pending num_vfs keeps its last value, and a VF never updates it.
        dev->func_enabled_acted = dev->func_enabled_seen;
        if (!dev->reopen_needed && nvme_emu_is_pf(dev))
            dev->num_vfs = st.num_vfs;
    }
    memcpy(dst, dev->kdev->bar + offset, len);
    return 0;
}

// Builds a full register image with the new bytes laid over the current ones, then asks the
// library to apply just the fields the mask selects. The edit is made in a local copy, so a
// refused write leaves the device's image as it was here.
int nvme_emu_mmio_write(void *ctx, const void *src, uint32_t offset, uint32_t len)
{
    auto *dev = static_cast<nvme_emu_dev *>(ctx);
    if (!dev->kdev)
        return -1;
    if (!bar_range_ok(dev, offset, len)) {
        tarn_log_err("dev 0x%p register write 0x%x+%u beyond the BAR image", static_cast<void *>(dev), offset, len);
        return -1;
    }

    nvme_dev_state st{};
    // Same limit as in bar_range_ok, so the overlay below ends inside st.bar.
    uint32_t image = dev->kdev->bar_len < sizeof(st.bar) ? dev->kdev->bar_len : sizeof(st.bar);
    memcpy(st.bar, dev->kdev->bar, image);
    memcpy(st.bar + offset, src, len);

    // The mask is the union of the modify bits of each register the write touches, starting at the
    // row whose offset equals the write's. If the rows from there hold 4, 8 and 8 bytes, a len of
    // 4 takes one row, 12 takes two and 20 takes three. If no row starts at this offset, the mask
    // stays 0.
    uint32_t mask = 0;
    if (len) {
        for (uint32_t row = 0; row <= LAST_MODIFY_ROW; row++) {
            if (nvme_regs[row].offset != offset)
                continue;
            uint32_t covered = 0;
            for (uint32_t r = row; r <= LAST_MODIFY_ROW && covered < len; r++) {
                mask |= nvme_regs_modify_mask[r];
                covered += nvme_regs[r].size;
            }
            break;
        }
    }
    int rc = kest_nvme_modify_device(dev->kdev, mask, &st);
    if (rc != 0) {
        tarn_log_err("dev 0x%p modify KEST BAR. ret=%d", static_cast<void *>(dev), rc);
        return -1;
    }
    return 0;
}

// Maps src_nsid to dst_nsid on the library device and returns a handle the caller owns. The device
// keeps no list of handles, so each one must go back through nvme_emu_dev_remove_namespace.
nvme_emu_ns_handle *nvme_emu_dev_add_namespace(nvme_emu_dev *dev, uint32_t src_nsid, uint32_t dst_nsid,
                                               uint16_t ms_size, uint8_t lba_size)
{
    nvme_ns_create_params params{};
    params.src = src_nsid;
    params.dst = dst_nsid;
    params.lba = lba_size;
    params.ms = ms_size;
    // With no library device after a failed reopen, this takes the same error path as a refused
    // creation.
    kest_nvme_namespace *ns = dev->kdev ? kest_nvme_create_namespace(dev->kdev, &params) : nullptr;
    if (!ns) {
        tarn_log_err("failed to add namespace (%d -> %d) ms_size %d lba_size %d", static_cast<int>(src_nsid),
                     static_cast<int>(dst_nsid), ms_size, lba_size);
        return nullptr;
    }
    auto *handle = static_cast<nvme_emu_ns_handle *>(calloc(1, sizeof(nvme_emu_ns_handle)));
    if (!handle) {
        // Without a handle nobody could destroy the namespace later, so it is undone right away.
        kest_nvme_destroy_namespace(ns);
        return nullptr;
    }
    handle->ns = ns;
    handle->dev = dev;
    return handle;
}

void nvme_emu_dev_remove_namespace(nvme_emu_ns_handle *handle)
{
    if (!handle)
        return;
    kest_nvme_destroy_namespace(handle->ns);
    free(handle);
}

// The library query refreshes the set's data, which is then converted into out. When false is
// returned, out has not been written.
bool nvme_emu_query_ctrl_counters(nvme_emu_dev *dev, nvme_emu_counters *out)
{
    if (!dev->ctrl_counters || kest_nvme_query_ctrl_counters(dev->ctrl_counters) != 0)
        return false;
    fill_counters(dev->ctrl_counters->data, out);
    return true;
}

bool nvme_emu_query_sq_counters(nvme_emu_dev *dev, int sqid, nvme_emu_counters *out)
{
    // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned id.
    // Id 0 passes this test but finds no set, so the admin queue yields false.
    if (sqid < 0 || static_cast<uint32_t>(sqid) >= dev->num_queues)
        return false;
    kest_nvme_sq_counters *set = dev->sq_counters[sqid];
    if (!set || kest_nvme_query_sq_counters(set) != 0)
        return false;
    fill_counters(set->data, out);
    return true;
}

namespace {

int write_hotplug_state(nvme_emu_dev *dev, kest_dev_hotplug_state state)
{
    if (!dev->kdev)
        return -1;
    // The rest of the state stays zero; the mask passed to the library names the hot-plug field
    // alone.
    nvme_dev_state st{};
    st.hotplug_state = static_cast<uint8_t>(state);
    int rc = kest_nvme_modify_device(dev->kdev, KEST_NVME_MODIFY_HOTPLUG, &st);
    // What we wrote is the state the next read compares with: an acknowledgement that follows before that
    // read (or a stale one left from before) is still seen as the host's answer.
    if (rc == 0)
        dev->hotplug_state = st.hotplug_state;
    return rc;
}

} // namespace

// Returns once the request is written, without waiting for the host. The answer shows up in
// hotplug_state through later calls of nvme_emu_mmio_read. Nonzero means the request was not made.
int kest_nvme_ctrl_hotunplug(nvme_emu_dev *dev)
{
    return write_hotplug_state(dev, kest_dev_hotplug_state::unplug_requested);
}

int nvme_emu_dev_hotunplug_withdraw(nvme_emu_dev *dev)
{
    return write_hotplug_state(dev, kest_dev_hotplug_state::none);
}

void nvme_emu_interrupt(nvme_emu_dev *)
{
}
