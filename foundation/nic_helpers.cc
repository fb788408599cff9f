// Network-interface and RDMA-device lookups over sysfs and the socket API, and small value helpers.
#include "foundation/nic_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/logger.h"

namespace {

// Answers which interface, RDMA device, IPv4 address or MAC address belongs to which, by reading
// sysfs files and directories, listing the interface addresses, or issuing ioctls on a short-lived
// datagram socket. Each name that becomes a sysfs path component passes nic_name_valid first,
// whether it came from the caller, a directory entry or the kernel. The _at functions take the
// sysfs root as a parameter, and their plain forms fix it at /sys. Nothing is cached or shared
// between calls, so a result describes only the moment of the call.
constexpr const char *k_sysfs = "/sys";
// A longer file is cut, not refused. The limit is tested after the append, so a string can reach
// 65536 + 4096 = 69632 bytes.
constexpr size_t k_max_sysfs_file = 64 * 1024;

// name has passed nic_name_valid(name, NIC_IFACE_NAME_MAX), so it fits with its terminator.
static_assert(NIC_IFACE_NAME_MAX < 16);
void copy_iface_name(char iface[16], const char *name)
{
    size_t n = strnlen(name, NIC_IFACE_NAME_MAX);
    memcpy(iface, name, n);
    iface[n] = '\0';
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that stat
// fails on for any other reason.
bool path_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whole content of a small file; false when it cannot be opened (errno kept).
bool read_small_file(const std::string &path, std::string *out, bool *read_error)
{
    *read_error = false;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
        if (out->size() > k_max_sysfs_file)
            break;
    }
    // The stream error has to be read before fclose. It travels through read_error while the
    // function still returns true, so callers test both.
    if (ferror(f))
        *read_error = true;
    fclose(f);
    return true;
}

// First line of a file without its line break; false when it cannot be opened or read.
bool read_first_line(const std::string &path, std::string *line)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    fclose(f);
    // getline may have allocated buf even when it fails, hence the free on this path too. An empty
    // file also ends here, because reaching the end without a byte gives -1.
    if (n < 0) {
        free(buf);
        return false;
    }
    line->assign(buf, (size_t)n);
    free(buf);
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return true;
}

// dev_port of an interface is usable when it is exactly one line holding 0.
bool dev_port_is_zero(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        tarn_log_err("Failed to open file %s: %m", path.c_str());
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    bool ok = false;
    ssize_t n = getline(&buf, &cap, f);
    if (n < 0) {
        tarn_log_err("Failed to read file %s: %m", path.c_str());
    } else {
        char *end = nullptr;
        errno = 0;
        long v = strtol(buf, &end, 10);
        // Needs at least one digit, no overflow and nothing but a line end after the number: "0\n"
        // passes, while "0x0" fails because base 10 stops at the x.
        bool number = end != buf && errno == 0 && (*end == '\0' || *end == '\n');
        // The second getline must fail, which proves there is no further line. It may move or
        // overwrite buf, so v and number are settled before it.
        ok = number && v == 0 && getline(&buf, &cap, f) < 0;
    }
    free(buf);
    fclose(f);
    return ok;
}

// Fallback: the interface whose PCI resource file equals the RDMA device's, on port 0.
int dev_to_iface_by_resource(const std::string &root, const char *rdma_dev, char iface[16])
{
    std::string net_dir = root + "/class/net";
    std::string ib_resource = root + "/class/infiniband/" + rdma_dev + "/device/resource";
    DIR *dir = opendir(net_dir.c_str());
    if (!dir)
        return -ENODEV;
    int rc = -ENODEV;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        // Drops "." and ".." as well as names that would not fit iface.
        if (!nic_name_valid(de->d_name, NIC_IFACE_NAME_MAX))
            continue;
        std::string ifdir = net_dir + "/" + de->d_name;
        std::string resource = ifdir + "/device/resource";
        if (!path_exists(resource))
            continue;
        std::string a, b;
        bool read_err = false;
        // read_small_file resets read_err on entry, so one flag serves both reads. A failed read
        // only rules out this candidate and the scan goes on.
        if (!read_small_file(resource, &a, &read_err) || read_err) {
            tarn_log_err("Failed to open file %s: %m", resource.c_str());
            continue;
        }
        if (!read_small_file(ib_resource, &b, &read_err) || read_err) {
            tarn_log_err("Failed to open file %s: %m", ib_resource.c_str());
            continue;
        }
        if (a != b)
            continue;
        // Several interfaces can sit on one PCI function and show the same resource text, so the
        // port number decides between them. The first match in directory order wins.
        if (!dev_port_is_zero(ifdir + "/dev_port"))
            continue;
        copy_iface_name(iface, de->d_name);
        rc = 0;
        break;
    }
    closedir(dir);
    return rc;
}

// The socket carries no traffic; it only gives the interface ioctls a descriptor to work on.
int open_inet_socket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

} // namespace

bool nic_name_valid(const char *name, size_t max_len)
{
    if (!name)
        return false;
    // Looks one byte beyond the limit so that an overlong name is noticed without scanning all of
    // it: with max_len 15, a name of 40 characters gives 16 and is refused.
    size_t n = strnlen(name, max_len + 1);
    if (n == 0 || n > max_len)
        return false;
    // Both consist of allowed characters, so the loop below would accept them, yet as path
    // components they would lead to another directory.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // Explicit ranges keep the result independent of the locale. A slash is not among them, so
        // a name cannot span several components.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

int dev_to_iface_at(const char *sysfs_root, const char *rdma_dev, char iface[16])
{
    if (!nic_name_valid(rdma_dev, NIC_RDMA_DEV_NAME_MAX)) {
        tarn_log_err("Invalid RDMA device name '%.64s'", rdma_dev ? rdma_dev : "(null)");
        return -EINVAL;
    }
    std::string root = sysfs_root;
    std::string line;
    // The interface recorded for entry 0 of port 1 is tried first. The resource comparison runs
    // only when this file gives no line; once a line was read, an unusable name or a missing
    // interface ends in -ENODEV without the fallback.
    if (read_first_line(root + "/class/infiniband/" + rdma_dev + "/ports/1/gid_attrs/ndevs/0", &line)) {
        // The kernel names the interface; only a plain name may become a path.
        if (!nic_name_valid(line.c_str(), NIC_IFACE_NAME_MAX) || !path_exists(root + "/class/net/" + line))
            return -ENODEV;
        copy_iface_name(iface, line.c_str());
        return 0;
    }
    return dev_to_iface_by_resource(root, rdma_dev, iface);
}

int dev_to_iface(const char *rdma_dev, char iface[16])
{
    return dev_to_iface_at(k_sysfs, rdma_dev, iface);
}

int iface_to_ipaddr(const char *iface, char *addr, size_t size)
{
    int fd = open_inet_socket();
    if (fd < 0) {
        tarn_log_err("Failed to open socket");
        return -EINVAL;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", iface);
    ifr.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    // Saved at once, since close may overwrite errno before the message is built.
    int err = errno;
    close(fd);
    if (rc < 0) {
        tarn_log_err("Failed to get IP address from interface: %s (%s)", iface, strerror(err));
        return -1;
    }
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    // The longest dotted address needs 16 bytes with its terminator; if size is too small for the
    // actual text, inet_ntop fails with ENOSPC and that is returned negated.
    if (!inet_ntop(AF_INET, &sin->sin_addr, addr, (socklen_t)size)) {
        err = errno;
        tarn_log_err("inet_ntop error: %s", strerror(err));
        return -err;
    }
    return 0;
}

int ipaddr_to_iface(const char *addr, char *iface, size_t size)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -ENODEV;
    int rc = -ENODEV;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs may list interfaces without an address, so the pointer is checked before the
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name)
            continue;
        char text[16];
        const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) || strcmp(text, addr))
            continue;
        size_t n = strlen(ifa->ifa_name);
        if (n >= size)
            continue;
        memcpy(iface, ifa->ifa_name, n + 1);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

int iface_to_rdma_dev_at(const char *sysfs_root, const char *iface, char *rdma_dev, size_t size)
{
    if (!nic_name_valid(iface, NIC_IFACE_NAME_MAX)) {
        tarn_log_err("Invalid interface name '%.64s'", iface ? iface : "(null)");
        return -EINVAL;
    }
    std::string dir_path = std::string(sysfs_root) + "/class/net/" + iface + "/device/infiniband";
    DIR *dir = opendir(dir_path.c_str());
    if (!dir)
        return -errno;
    // Counting goes on after the first entry to tell one device from several. With several, the
    // result is 0 but rdma_dev keeps its old content, so a caller that must know presets it.
    int matches = 0;
    std::string found;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        if (de->d_name[0] == '.')
            continue;   // neither "." nor ".." nor hidden entries count
        if (++matches == 1)
            found = de->d_name;
    }
    closedir(dir);
    if (matches == 0)
        return -ENODEV;
    if (matches == 1 && nic_name_valid(found.c_str(), NIC_RDMA_DEV_NAME_MAX) &&
        dir_path.size() + 1 + found.size() < size)
        memcpy(rdma_dev, found.c_str(), found.size() + 1);
    return 0;
}

int iface_to_rdma_dev(const char *iface, char *rdma_dev, size_t size)
{
    return iface_to_rdma_dev_at(k_sysfs, iface, rdma_dev, size);
}

int iface_rgid_to_rmac(const char *iface, const uint8_t rgid[16], uint8_t rmac[6])
{
    if (rgid[0] != 0 || rgid[1] != 0 || rgid[10] != 0xff || rgid[11] != 0xff) {
        tarn_log_err("%s: dest gid is not ipv4", iface);
        return -EINVAL;
    }
    int fd = open_inet_socket();
    if (fd < 0) {
        int err = errno;
        tarn_log_err("%s: failed to open datagram socket: err=%d %m", iface, err);
        return -err;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", iface);
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    struct in_addr own = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    struct in_addr peer;
    // The last four GID bytes are already in network order, like s_addr, so they are copied
    // without a swap.
    memcpy(&peer.s_addr, rgid + 12, 4);

    int rc = 0;
    // The ARP table holds neighbours, not the interface's own address, so for that one the
    // interface's hardware address is read instead.
    if (peer.s_addr != own.s_addr) {
        struct arpreq req;
        memset(&req, 0, sizeof(req));
        auto *pa = reinterpret_cast<struct sockaddr_in *>(&req.arp_pa);
        pa->sin_family = AF_INET;
        pa->sin_addr = peer;
        req.arp_ha.sa_family = ARPHRD_ETHER;
        snprintf(req.arp_dev, sizeof(req.arp_dev), "%s", iface);
        // This only looks up the kernel's table and sends no request, so a peer that has not been
        // resolved yet is an error.
        if (ioctl(fd, SIOCGARP, &req) < 0) {
            int err = errno;
            tarn_log_err("%s: unable to make ARP request: err=%d %m", iface, err);
            rc = -err;
        } else {
            memcpy(rmac, req.arp_ha.sa_data, 6);
        }
    } else {
        // ifr_hwaddr shares a union with ifr_addr, which is why own was copied out earlier.
        // ifr_name lies outside it and still selects the interface.
        memset(&ifr.ifr_hwaddr, 0, sizeof(ifr.ifr_hwaddr));
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
            rc = -errno;
        else
            memcpy(rmac, ifr.ifr_hwaddr.sa_data, 6);
    }
    close(fd);
    return rc;
}

int rdma_dev_name_to_id(const char *name)
{
    // Characters past the 31st are ignored, and a null name acts as an empty one, giving 0.
    char copy[32];
    snprintf(copy, sizeof(copy), "%s", name ? name : "");
    unsigned long id = 0;
    const char *p = copy;
    while (*p) {
        if (*p < '0' || *p > '9') {
            p++;
            continue;
        }
        char *end = nullptr;
        // Each number replaces the one before: "dev3_12" yields 3, then 12, and returns 12. With
        // base 0 a leading zero means octal, so "dev_010" returns 8.
        id = strtoul(p, &end, 0);
        p = end > p ? end : p + 1;
    }
    return (int)id;
}

int is_global_id_equal(const struct nvme_ns_global_id *desc, uint8_t type, const uint8_t *id)
{
    if (desc->type != type)
        return 0;
    size_t n = type == NVME_NS_GLOBAL_ID_EUI64 ? NVME_NS_GLOBAL_ID_EUI64_LEN : NVME_NS_GLOBAL_ID_NGUID_LEN;
    return memcmp(desc->id, id, n) == 0 ? 1 : 0;
}

uint32_t ulog2(uint32_t x)
{
    // __builtin_clz is undefined for 0, hence the guard. For 4096 it gives 19, so the result is
    // 12; for 4095 it gives 20, so 11.
    return x <= 1 ? 0 : 31u - (uint32_t)__builtin_clz(x);
}

int char_to_hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int compare_uint32_t(const void *a, const void *b)
{
    uint32_t x = *static_cast<const uint32_t *>(a);
    uint32_t y = *static_cast<const uint32_t *>(b);
    return (int)(x - y);
}
