// The emulation service's module start and stop sequences.
#pragma once

struct ibv_device;
struct kest_context;

int qorv_kest_spdk_init(void);
void qorv_kest_spdk_cleanup(void);
// Brings up the PCI function manager, the memory domain, the IO threads and the context manager, then finishes
// unplugs left over by an earlier run; on failure everything started is cleared again. 0 or -1.
int qorv_kest_spdk_start(void);
// Placeholder controllers for the virtio-blk PFs of one manager whose unplug is still in progress; 0, -12 or -22.
int qorv_kest_pci_check_hotunplug(struct kest_context *kest_ctx, struct ibv_device *device);
// Destroys every context; once the last is gone, clears the modules and runs done. Only the first call after a
// start acts; later ones are absorbed with a notice.
void qorv_kest_spdk_stop(void (*done)(void));
