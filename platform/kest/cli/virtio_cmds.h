// kest-host commands for virtio functions and host actions on any function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kest/common/layout.h"

namespace kestcli {

// Why the command line was refused, printed before the usage text; the first reason told is kept.
void usage_error(const std::string &why);
const std::string &usage_reason();

// Each returns the exit status: 0, 1 for usage, 2 for a device or command error.
int cmd_vblk(int argc, char **argv);
int cmd_vfs(int argc, char **argv);
int cmd_func(int argc, char **argv);
// manager/pfN[vfM] of the function of that kind that fn names (a name, BDF or VUID); fn itself otherwise.
std::string canonical_name(const std::string &fn, const char *kind);
// The result line (or JSON object) of a bench command; sorts lat_us.
void print_bench(const std::string &rw, uint32_t bs, uint32_t qd, uint32_t queues, double secs, uint64_t done,
                 uint64_t errors, std::vector<uint32_t> &lat_us, bool json);
// The virtio part of a `list` line.
std::string virtio_state(const kestsim::mapping &m);

} // namespace kestcli
