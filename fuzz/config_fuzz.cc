// Loads arbitrary bytes as a controller configuration file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/config.h"
#include "foundation/logger.h"

// Hands each fuzzer input to kest_config_create as a file, then looks up each path of each backend
// in an accepted configuration and aborts if a lookup finds none. Logging goes to /dev/null, set
// before the logger starts.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("NVME_KEST_LOGFILE_PATH", "/dev/null", 1);
    nvme_init_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("kest_conf", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t off = 0;
    while (off < size) {
        ssize_t w = write(fd, data + off, size - off);
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    // The loader takes a path, so the in-memory file is named through its open descriptor, which
    // must stay open until loading ends.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    struct kest_config *config = kest_config_create(path);
    if (config) {
        for (int b = 0; b < config->num_backends; b++) {
            for (int p = 0; p < config->backends[b].num_paths; p++) {
                if (!kest_config_get_path(config, b, p))
                    abort();
            }
        }
    }
    kest_config_destroy(config);
    close(fd);
    return 0;
}
