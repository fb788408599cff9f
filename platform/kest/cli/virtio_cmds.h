// kest-host commands for virtio functions and host actions on any function.
#pragma once

#include <string>

#include "platform/kest/common/layout.h"

namespace kestcli {

// Each returns the exit status: 0, 1 for usage, 2 for a device or command error.
int cmd_vblk(int argc, char **argv);
int cmd_vfs(int argc, char **argv);
int cmd_func(int argc, char **argv);
// The virtio part of a `list` line.
std::string virtio_state(const kestsim::mapping &m);

} // namespace kestcli
