// The NVMe subsystem and controller methods (registered by their own static constructors) and the default
// subsystem NQN they build.
#pragma once
#include <stddef.h>

#define NVME_SUBSYS_NQN_PREFIX "nqn.2021-06.qorv.kest:"
// Longest default NQN, and the most of the machine id's first line that goes into it.
#define NVME_SUBSYS_DEFAULT_NQN_LEN 222
#define NVME_SUBSYS_MACHINE_ID_LEN 197

extern "C" {

// The file the default NQN reads its machine id from (only ever opened for reading); none restores
// /etc/machine-id.
void subsystem_nvme_set_machine_id_path(const char *path);
// "<prefix><machine id>:<id>" cut to NVME_SUBSYS_DEFAULT_NQN_LEN characters; 0, or -1 when the file cannot be
// opened or read.
int nvme_subsys_default_nqn(const char *machine_id_file, int subsys_id, char *out, size_t out_len);

}
