/*
 * Finds the live process that claims a function by reading the pid from the lock file beside it.
 */
#include "platform/kest/common/owner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestsim {

std::string owner_path(const std::string &fn_path)
{
    return fn_path + ".owner";
}

pid_t owner_pid(const std::string &fn_path)
{
    int fd = open(owner_path(fn_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(buf, &end, 10);
    if (pid <= 0 || end == buf)
        return 0;
    // Signal 0 only tests for existence. EPERM still means the process is there, so only ESRCH
    // voids the claim.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return 0;
    return static_cast<pid_t>(pid);
}

} // namespace kestsim
