/*
 * Writes a library controller's state to a file and loads it back, using one heap buffer sized by
 * the library. Both directions get that buffer from state_buffer and stop with its error if there
 * is none. The file is touched only once the buffer exists, and the library receives restored
 * state only after a full read.
 */
#include "virtio/virtio_ctrl_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/logger.h"

#define state_err(unit, fmt, ...) tarn_logger(unit, __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

// Pairs with the calloc in state_buffer; the unique_ptr then frees the buffer on each return path.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using blob = std::unique_ptr<uint8_t, free_deleter>;

// The blob's size and a zeroed buffer of that size, or the error.
int state_buffer(kest_virtio_ctrl *lib, const char *unit, blob &buf, size_t &size)
{
    int n = lib ? kest_virtio_ctrl_state_size(lib, nullptr, nullptr, nullptr) : -1;
    // Covers a missing controller (-1 from above) as well as an empty or failed size query.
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

int virtio_ctrl_state_save(kest_virtio_ctrl *lib, const char *path, const char *unit)
{
    blob buf;
    size_t size = 0;
    int rc = state_buffer(lib, unit, buf, size);
    if (rc)
        return rc;
    // Fetched before the file is opened and truncated, so a failure here leaves the old file as it
    // was.
    if (kest_virtio_ctrl_state_save(lib, buf.get(), size) < 0) {
        state_err(unit, "Failed to get controller state");
        return -22;
    }
    // The blob describes the guest's rings: readable by the owner only.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        int err = errno;
        // When fdopen fails it has not taken over fd, which must be closed here.
        if (fd >= 0)
            close(fd);
        errno = err;
        state_err(unit, "Failed to open %s : %m", path);
        return -22;
    }
    bool ok = fwrite(buf.get(), 1, size, f) == size;
    ok = fflush(f) == 0 && ok;
    // Buffered bytes may reach the file only at flush or close, so a good fwrite alone does not
    // prove the save.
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
    // With a state size of 4096, a file of 4095 bytes ends here and the controller is left
    // unchanged.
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
