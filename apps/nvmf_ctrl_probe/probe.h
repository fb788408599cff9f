// The body of nvmf_ctrl_probe, callable with a hook that runs right after the backend is created (a test puts
// its in-process target behind the transport there).
#pragma once

struct nvmf_emu_ctrl;

typedef void (*nvmf_probe_hook)(struct nvmf_emu_ctrl *ctrl, void *arg);

// Steps after the logger is open: create, start, IO queue 1, the writes and reads, teardown. The result is the
// program's exit status before truncation to eight bits.
int nvmf_ctrl_probe_run(const char *prog, const char *ip, const char *port, const char *subnqn, int num_ios,
                        nvmf_probe_hook hook, void *hook_arg);
