// The device side's claim on a function: a lock file beside the function file, locked (flock) and holding the pid
// of the emulation process that has a device open on the function. Hosts only read it.
#pragma once

#include <string>
#include <sys/types.h>

namespace kestsim {

std::string owner_path(const std::string &fn_path);
// The pid recorded in the claim, or 0 when there is none or the process is gone (a crashed service's claim).
pid_t owner_pid(const std::string &fn_path);

} // namespace kestsim
