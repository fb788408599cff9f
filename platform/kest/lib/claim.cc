// Device-side ownership of a function. A lock file beside the function file is flocked by the process that has a
// device or virtio controller open on it, for as long as it stays open; the lock goes with the process, so what a
// crashed service held is free again at once. Hosts take no claim: they attach as before.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/kest/common/owner.h"
#include "platform/kest/common/simlog.h"
#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

struct held {
    int fd = -1;
    int count = 0; // devices of this process on the function (one per context at most)
};

std::mutex g_mu;
std::map<std::string, held> &claims()
{
    static auto *m = new std::map<std::string, held>;
    return *m;
}

std::string claim_path(const sim_fn *fn)
{
    const fn_header *h = fn->hdr();
    return owner_path(fn->ctx->dir + "/" +
                      fn_file_name(static_cast<fn_kind>(h->kind), h->pf_index, h->is_vf != 0, h->vf_index));
}

} // namespace

int fn_claim(const sim_fn *fn)
{
    std::string path = claim_path(fn);
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = claims().find(path);
    if (it != claims().end()) {
        it->second.count++;
        return 0;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        simlog::err("simulated adapter: cannot open %s: %s", path.c_str(), strerror(err));
        return -err;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char pid[32] = {};
        ssize_t n = err == EWOULDBLOCK ? pread(fd, pid, sizeof(pid) - 1, 0) : -1;
        close(fd);
        if (err != EWOULDBLOCK) {
            simlog::err("simulated adapter: cannot lock %s: %s", path.c_str(), strerror(err));
            return -err;
        }
        pid[n > 0 ? n : 0] = '\0';
        pid[strcspn(pid, "\n")] = '\0';
        simlog::err("simulated adapter: %s %s is served by another emulation process (pid %s) on KEST_SIM_DIR %s; "
                    "each service needs its own KEST_SIM_DIR",
                    fn->hdr()->manager, fn->hdr()->bdf, pid[0] ? pid : "unknown", sim_dir().c_str());
        return -16;
    }
    std::string me = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size()))
        simlog::warn("simulated adapter: cannot record the owner in %s", path.c_str());
    claims()[path] = held{fd, 1};
    return 0;
}

void fn_release(const sim_fn *fn)
{
    std::string path = claim_path(fn);
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = claims().find(path);
    if (it == claims().end() || --it->second.count > 0)
        return;
    // The record goes first, so a reader that finds the file unlocked never reads a stale pid.
    if (ftruncate(it->second.fd, 0) != 0)
        simlog::warn("simulated adapter: cannot clear %s", path.c_str());
    close(it->second.fd);
    claims().erase(it);
}

} // namespace kestsim
