/*
 * Finds the library context that owns a given PF, and moves a library controller's state between
 * memory and a file. Save and restore both start in state_buffer, which asks the library for the
 * state size and allocates that much. A save then goes from library to buffer to file, a restore
 * from file to buffer to library. The size reported at the time of the call decides how many bytes
 * are moved, so a restore depends on the controller reporting the size it had at the save.
 */
#include "virtio/virtio_ctrl_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <rdma_plat.h>

#include "device/pci_mgr.h"
#include "foundation/logger.h"

#define state_err(unit, fmt, ...) tarn_logger(unit, __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

// The buffer comes from calloc, so it has to go back through free, not delete.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using blob = std::unique_ptr<uint8_t, free_deleter>;

// The blob's size and a zeroed buffer of that size, or the error.
int state_buffer(kest_virtio_ctrl *lib, const char *unit, blob &buf, size_t &size)
{
    // A null lib becomes -1 and so shares the exit for a size of zero or less.
    int n = lib ? kest_virtio_ctrl_state_size(lib, nullptr, nullptr, nullptr) : -1;
    if (n <= 0) {
        state_err(unit, "Failed to get controller state size");
        return -12;
    }
    buf.reset(static_cast<uint8_t *>(calloc(1, (size_t)n)));
    if (!buf) {
        state_err(unit, "Not enough memory to save state");
        return -12;
    }
    size = (size_t)n;
    return 0;
}

} // namespace

kest_context *virtio_ctrl_find_pf(const char *manager, kest_emu_type type, uint32_t pf_index)
{
    int n = 0;
    ibv_device **list = manager ? rdma_plat_get_device_list(&n) : nullptr;
    if (!list)
        return nullptr;
    kest_context *found = nullptr;
    for (int i = 0; i < n && !found; i++) {
        const char *name = rdma_plat_device_name(list[i]);
        if (!name || strncmp(name, manager, QORV_KEST_DEV_NAME_CMP) != 0)
            continue;
        kest_context *ctx = qorv_kest_get_kest_context(name);
        // supported_types is a bit mask: one shared bit with type is enough.
        if (!ctx || !(ctx->supported_types & (uint32_t)type))
            continue;
        uint32_t count = kest_pf_count(ctx, type);
        std::unique_ptr<kest_pci *[]> pfs(new (std::nothrow) kest_pci *[count + 1]());
        if (!pfs)
            continue;
        int got = kest_get_pf_list(ctx, type, pfs.get());
        // The first match ends both loops. A got of zero or less skips this one, and a got above
        // count is cut off: with count 2 and got 3, only slots 0 and 1 are read.
        for (int j = 0; j < got && j < (int)count && !found; j++)
            if (pfs[j] && pfs[j]->plugged && pfs[j]->index == pf_index)
                found = ctx;
    }
    rdma_plat_free_device_list(list);
    return found;
}

int virtio_ctrl_state_save(kest_virtio_ctrl *lib, const char *path, const char *unit)
{
    blob buf;
    size_t size = 0;
    int rc = state_buffer(lib, unit, buf, size);
    if (rc)
        return rc;
    // Done before the open, whose O_TRUNC empties an existing file: if the library call fails, an
    // earlier save at path is still intact.
    if (kest_virtio_ctrl_state_save(lib, buf.get(), size) < 0) {
        state_err(unit, "Failed to get controller state");
        return -22;
    }
    // The blob describes the guest's rings: readable by the owner only.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // close may overwrite errno, which %m prints below.
        int err = errno;
        if (fd >= 0)
            close(fd);
        errno = err;
        state_err(unit, "Failed to open %s : %m", path);
        return -22;
    }
    bool ok = fwrite(buf.get(), 1, size, f) == size;
    // ok stands last so that fflush and fclose run even after a failed step; fclose also releases
    // fd.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        state_err(unit, "Failed to save state");
        return -22;
    }
    return 0;
}

int virtio_ctrl_state_restore(kest_virtio_ctrl *lib, const char *path, const char *unit)
{
    blob buf;
    size_t size = 0;
    int rc = state_buffer(lib, unit, buf, size);
    if (rc)
        return rc;
    FILE *f = fopen(path, "re");
    if (!f) {
        state_err(unit, "Failed to open %s : %m", path);
        return -22;
    }
    size_t got = fread(buf.get(), 1, size, f);
    fclose(f);
    if (got != size) {
        state_err(unit, "Failed to save state");
        return -22;
    }
    if (kest_virtio_ctrl_state_restore(lib, buf.get(), size) < 0) {
        state_err(unit, "Failed to get controller state");
        return -22;
    }
    return 0;
}
