# Bring-up against the kernel's nvmet-rdma; identify data compared with the kernel host's on the same target;
# a wrong subsystem NQN and a port that is not listening.
. /test/lib.sh
nqn=nqn.2024-01.io.qorv:guest-target
host=nqn.2024-01.io.qorv:guest-host
nvmet_rdma_target "$nqn"
export NVME_KEST_LOGFILE_PATH=/tmp/check.log NVME_KEST_LOG_LEVEL=INFO
mkdir -p /tmp/ours
nvmf_guest_check bringup "$QORV_GUEST_ADDR" 4420 "$nqn" "$host" /tmp/ours || { cat /tmp/check.log; fail bringup; }

# What went out on the wire is in the target's backing file, byte for byte.
bs=$(cat /tmp/ours/block-size)
dd if=/tmp/nvmet/ns1.img of=/tmp/q1.bin bs=$bs skip=2 count=$((4096 / bs)) 2>/dev/null
dd if=/tmp/ours/pattern.bin of=/tmp/p1.bin bs=4096 count=1 2>/dev/null
cmp /tmp/q1.bin /tmp/p1.bin || fail "queue 1 data not in the backing file"
dd if=/tmp/nvmet/ns1.img of=/tmp/q2.bin bs=$bs skip=16 count=$((32768 / bs)) 2>/dev/null
cmp /tmp/q2.bin /tmp/ours/pattern.bin || fail "queue 2 data not in the backing file"

nvme connect -t rdma -a "$QORV_GUEST_ADDR" -s 4420 -n "$nqn" --hostnqn nqn.2024-01.io.qorv:kernel-host ||
  fail "kernel host connect"
for i in $(seq 600); do [ -e /dev/nvme0n1 ] && break; sleep 0.1; done
nvme id-ctrl /dev/nvme0 -b >/tmp/kernel-id-ctrl.bin || fail "nvme id-ctrl"
nvme id-ns /dev/nvme0 -n 1 -b >/tmp/kernel-id-ns.bin || fail "nvme id-ns"
nvme id-ctrl /dev/nvme0 | grep -E '^(sn|mn|ver|subnqn) '
# Each association has its own controller id (bytes 78-79, offsets 79-80 of cmp -l); all else is the same.
diffs=$(cmp -l /tmp/ours/id-ctrl.bin /tmp/kernel-id-ctrl.bin | awk '$1 != 79 && $1 != 80' | wc -l)
[ "$diffs" -eq 0 ] || { cmp -l /tmp/ours/id-ctrl.bin /tmp/kernel-id-ctrl.bin | head; fail "identify controller differs"; }
cmp /tmp/ours/id-ns.bin /tmp/kernel-id-ns.bin || fail "identify namespace differs"
[ "$(stat -c %s /tmp/ours/id-ctrl.bin)" -eq 4096 ] || fail "identify controller size"
nvme disconnect -n "$nqn" >/dev/null
echo "identify data match the kernel host's"

: >/tmp/check.log
nvmf_guest_check connect "$QORV_GUEST_ADDR" 4420 nqn.2024-01.io.qorv:no-such-subsystem "$host"
rc=$?
[ $rc -eq 3 ] || { cat /tmp/check.log; fail "wrong subsystem NQN: status $rc"; }
grep -q "Connect command failed. rc 0 status" /tmp/check.log || { cat /tmp/check.log; fail "Connect failure not logged"; }
echo "wrong subsystem NQN refused"

: >/tmp/check.log
nvmf_guest_check connect "$QORV_GUEST_ADDR" 4421 "$nqn" "$host"
rc=$?
[ $rc -eq 2 ] || { cat /tmp/check.log; fail "port not listening: status $rc"; }
grep -E "Expected RDMA_CM_EVENT_[A-Z_]+ but received RDMA_CM_EVENT_(REJECTED|UNREACHABLE|CONNECT_ERROR|ADDR_ERROR|ROUTE_ERROR)" \
  /tmp/check.log || { cat /tmp/check.log; fail "CM error not surfaced"; }
echo "port not listening: CM error surfaced"
