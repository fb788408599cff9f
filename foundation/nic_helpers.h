// Network-interface and RDMA-device lookups over sysfs and the socket API, and small value helpers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "json/ns_global_id.h"

#define NIC_IFACE_NAME_MAX 15      // IFNAMSIZ - 1
#define NIC_RDMA_DEV_NAME_MAX 63   // IB_DEVICE_NAME_MAX - 1

// Whether name may be used as one sysfs path component: 1..max_len of [A-Za-z0-9_.-], not "." or "..".
bool nic_name_valid(const char *name, size_t max_len);

// Interface of an RDMA device: 0 and the name in iface, -19 when none, -22 for a bad device name.
int dev_to_iface(const char *rdma_dev, char iface[16]);
// The same under another sysfs mount point (tests).
int dev_to_iface_at(const char *sysfs_root, const char *rdma_dev, char iface[16]);

// IPv4 address of an interface in dotted form.
int iface_to_ipaddr(const char *iface, char *addr, size_t size);
// Interface that holds an IPv4 address: 0, or -19.
int ipaddr_to_iface(const char *addr, char *iface, size_t size);

// RDMA device behind an interface: 0 (rdma_dev set only when exactly one device is found), -19 when
// there is none, -22 for a bad interface name, or the negative errno of reading the directory.
int iface_to_rdma_dev(const char *iface, char *rdma_dev, size_t size);
int iface_to_rdma_dev_at(const char *sysfs_root, const char *iface, char *rdma_dev, size_t size);

// MAC address of the peer of an IPv4-mapped GID, through the interface's ARP table.
int iface_rgid_to_rmac(const char *iface, const uint8_t rgid[16], uint8_t rmac[6]);

// The last number in an RDMA device name (base as strtoul with 0), 0 when there is none.
int rdma_dev_name_to_id(const char *name);

// 1 when the descriptor holds an identifier of this type equal to id (8 bytes for EUI-64, else 16).
int is_global_id_equal(const struct nvme_ns_global_id *desc, uint8_t type, const uint8_t *id);

// floor(log2(x)); 0 for 0 and 1.
uint32_t ulog2(uint32_t x);

// Value of a hexadecimal digit of either case, -1 for any other character.
int char_to_hex(char c);

// qsort comparator of u32 values: a - b in 32 bits, read as a signed int.
int compare_uint32_t(const void *a, const void *b);
