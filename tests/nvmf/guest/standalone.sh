# The whole service against nvmet-rdma: nvme_emu_standalone with an nvmf_rdma backend serves the host library
# (kest-host and nvmf_guest_host) from the remote namespace, all inside the guest.
. /test/lib.sh
nqn=nqn.2024-01.io.qorv:guest-target
host=nqn.2024-01.io.qorv:guest-host
fn=kestsim0/pf0
nvmet_rdma_target "$nqn"
# Namespace 2 exists but is disabled: enabling it later is a namespace change.
dd if=/dev/zero of=/tmp/nvmet/ns2.img bs=1M count=0 seek=32 2>/dev/null
mkdir "$cfg/subsystems/$nqn/namespaces/2"
echo /tmp/nvmet/ns2.img >"$cfg/subsystems/$nqn/namespaces/2/device_path"
echo 1 >"$cfg/subsystems/$nqn/namespaces/2/buffered_io"

nvmf_guest_check iface rxe0 || fail "rxe0 has no network interface"

export KEST_SIM_DIR=/tmp/kestsim NVME_KEST_LOGFILE_PATH=/tmp/emu.log NVME_KEST_LOG_LEVEL=INFO
export NVME_POLLING_TIME_INTERVAL=1
mkdir -p "$KEST_SIM_DIR"
cat >/tmp/emu.json <<EOF
{ "ctrl": { "emu_mode": "sqe_only", "mdts": 3, "nr_io_queues": 4, "rdma_device": "kestsim0" },
  "backends": [ { "type": "nvmf_rdma", "name": "$nqn",
                  "paths": [ { "addr": "$QORV_GUEST_ADDR", "port": 4420, "nqn": "$host", "ka_timeout_ms": 2000 } ] } ] }
EOF
nvme_emu_standalone -i 0 -d kestsim0 -c /tmp/emu.json &
emu=$!
emu_log() { grep -E "ERR|WARN" /tmp/emu.log | head -20; grep -v QPN /tmp/emu.log | tail -40; }
stop_emu() { kill -INT $emu 2>/dev/null; wait $emu; }
die() { emu_log; stop_emu; fail "$@"; }
for i in $(seq 300); do grep -q "is ready on" /tmp/emu.log 2>/dev/null && break; sleep 0.2; done
grep -q "is ready on" /tmp/emu.log || die "nvme_emu_standalone did not start"

# Geometry as the target gives it: the kernel host's identify of the same namespace.
nvme connect -t rdma -a "$QORV_GUEST_ADDR" -s 4420 -n "$nqn" --hostnqn nqn.2024-01.io.qorv:kernel-host ||
  die "kernel host connect"
for i in $(seq 600); do [ -e /dev/nvme0n1 ] && break; sleep 0.1; done
nvme id-ns /dev/nvme0n1 >/tmp/kernel-id-ns.txt || die "nvme id-ns"
nvme disconnect -n "$nqn" >/dev/null
k_nsze=$(($(awk '$1 == "nsze" {print $3}' /tmp/kernel-id-ns.txt)))
k_lbads=$(sed -n 's/.*lbads:\([0-9]*\).*(in use).*/\1/p' /tmp/kernel-id-ns.txt)
[ -n "$k_lbads" ] && [ "$k_nsze" -gt 0 ] || { cat /tmp/kernel-id-ns.txt; die "kernel identify unreadable"; }
bs=$((1 << k_lbads))
[ $((k_nsze * bs)) -eq $((64 << 20)) ] || die "target geometry $k_nsze x $bs"

# The first enable brings the backend up; its namespaces arrive with it.
for i in $(seq 60); do
  kest-host nvme $fn identify-ns --nsid 1 >/tmp/id-ns.txt 2>&1 && break
  sleep 1
done
cat /tmp/id-ns.txt
nsze=$(awk '$1 == "nsze" {print $3}' /tmp/id-ns.txt)
lba=$(sed -n 's/^lbaf.*lba size \([0-9]*\),.*/\1/p' /tmp/id-ns.txt)
[ "$nsze" = "$k_nsze" ] && [ "$lba" = "$bs" ] || die "identify shows $nsze x $lba, the target has $k_nsze x $bs"
kest-host nvme $fn identify-ctrl | grep -E '^(mdts|nn|subnqn) '
echo "identify: $nsze blocks of $lba bytes, as the target has"

# Data the host writes is in the target's backing file at SLBA x block size, and reads back.
dd if=/dev/urandom of=/tmp/w.bin bs=$bs count=5 2>/dev/null
kest-host nvme $fn write --lba 7 --blocks 5 --file /tmp/w.bin || die "write"
dd if=/tmp/nvmet/ns1.img of=/tmp/t.bin bs=$bs skip=7 count=5 2>/dev/null
cmp /tmp/w.bin /tmp/t.bin || die "written data not at SLBA 7 of the backing file"
kest-host nvme $fn read --lba 7 --blocks 5 --file /tmp/r.bin || die "read"
cmp /tmp/w.bin /tmp/r.bin || die "read back differs"
echo "data at SLBA x block size in the backing file, read back"

# The largest transfer the configuration accepts for this backend (mdts 3: 32 KiB) in one command.
kest-host nvme $fn identify-ctrl | grep -qE '^mdts +: *3$' || die "mdts 3 not offered"
big=$((32768 / bs))
dd if=/dev/urandom of=/tmp/w.bin bs=$bs count=$big 2>/dev/null
kest-host nvme $fn write --lba 1000 --blocks $big --file /tmp/w.bin || die "write of 32 KiB"
dd if=/tmp/nvmet/ns1.img of=/tmp/t.bin bs=$bs skip=1000 count=$big 2>/dev/null
cmp /tmp/w.bin /tmp/t.bin || die "32 KiB write not at SLBA 1000 of the backing file"
kest-host nvme $fn read --lba 1000 --blocks $big --file /tmp/r.bin || die "read of 32 KiB"
cmp /tmp/w.bin /tmp/r.bin || die "32 KiB read back differs"
echo "one 32 KiB command in the backing file, read back"

# The last block works; one past it fails.
last=$((nsze - 1))
kest-host nvme $fn write --lba $last --blocks 1 || die "write of the last block"
kest-host nvme $fn read --lba $last --blocks 1 | grep -q "pattern: ok" || die "read of the last block"
dd if=/tmp/nvmet/ns1.img of=/tmp/t.bin bs=$bs skip=$last count=1 2>/dev/null
kest-host nvme $fn read --lba $last --blocks 1 --file /tmp/r.bin >/dev/null || die "read of the last block to a file"
cmp /tmp/t.bin /tmp/r.bin || die "last block not in the backing file"
kest-host nvme $fn read --lba $nsze --blocks 1 >/tmp/past.txt 2>&1 && { cat /tmp/past.txt; die "one past the end read"; }
cat /tmp/past.txt
kest-host nvme $fn write --lba $last --blocks 2 >/tmp/past.txt 2>&1 && { cat /tmp/past.txt; die "write across the end"; }
cat /tmp/past.txt
echo "last block works, one past it fails"

# Namespace changes in configfs reach the host as Namespace Attribute Changed events.
rm -f /tmp/events.txt
nvmf_guest_host events $fn 2 90 >/tmp/events.txt 2>&1 &
waiter=$!
for i in $(seq 600); do grep -q "armed 1" /tmp/events.txt 2>/dev/null && break; sleep 0.1; done
grep -q "armed 1" /tmp/events.txt || { cat /tmp/events.txt; die "event waiter did not start"; }
# The backend's namespace list is complete before the change.
sleep 2
echo 1 >"$cfg/subsystems/$nqn/namespaces/2/enable"
for i in $(seq 600); do grep -q "armed 2" /tmp/events.txt && break; sleep 0.1; done
truncate -s 128M /tmp/nvmet/ns1.img
echo 1 >"$cfg/subsystems/$nqn/namespaces/1/revalidate_size"
wait $waiter
rc=$?
cat /tmp/events.txt
[ $rc -eq 0 ] || die "namespace changes did not arrive as events"
grep -q "^event 1: .* changed.* 2" /tmp/events.txt || die "enable of namespace 2 not in the changed list"
grep -q "^event 2: .* changed 1" /tmp/events.txt || die "resize of namespace 1 not in the changed list"
kest-host nvme $fn identify-ns --nsid 1 | grep "^nsze" | grep -qw "$(((128 << 20) / bs))" ||
  die "namespace 1 not resized"
kest-host nvme $fn identify-ns --nsid 2 | grep "^nsze" | grep -qw "$(((32 << 20) / bs))" ||
  die "namespace 2 not there"
echo "namespace enabled and resized: events reached the host"

# The port taken away: exactly one failure report; the path comes back with the port.
touch /tmp/hold
nvmf_guest_host path $fn 60 /tmp/hold >/tmp/path.txt 2>&1 &
holder=$!
for i in $(seq 600); do grep -q "ready" /tmp/path.txt 2>/dev/null && break; sleep 0.1; done
grep -q "ready" /tmp/path.txt || { cat /tmp/path.txt; die "path holder did not start"; }
[ "$(grep -c "is failing on" /tmp/emu.log)" -eq 0 ] || die "a failure report before the port went"
# The fabric side runs on rxe0: the kernel lists the service's connected queue pairs there.
rdma res show qp link rxe0/1 >/tmp/qps.txt
grep "comm nvme_emu_sta" /tmp/qps.txt | grep -q "state RTS" || { cat /tmp/qps.txt; die "no queue pair on rxe0"; }
rm "$cfg/ports/1/subsystems/$nqn"
for i in $(seq 600); do [ "$(grep -c "is failing on" /tmp/emu.log)" -ge 1 ] && break; sleep 0.1; done
# Several keep-alive periods and reconnect attempts pass with the port away.
sleep 8
n=$(grep -c "is failing on" /tmp/emu.log)
[ "$n" -eq 1 ] || die "$n failure reports with the port away"
ln -s "$cfg/subsystems/$nqn" "$cfg/ports/1/subsystems/$nqn"
rm /tmp/hold
wait $holder
rc=$?
cat /tmp/path.txt
[ $rc -eq 0 ] || die "the path did not come back"
n=$(grep -c "is failing on" /tmp/emu.log)
[ "$n" -eq 1 ] || die "$n failure reports in all"
echo "port taken away: one failure report; the path came back with the port"

stop_emu
echo "nvme_emu_standalone stopped"

# An mdts beyond what one command carries is refused when the controller is made, with the reason.
sed 's/"mdts": 3/"mdts": 4/' /tmp/emu.json >/tmp/emu4.json
NVME_KEST_LOGFILE_PATH=/tmp/emu4.log timeout 60 nvme_emu_standalone -i 0 -d kestsim0 -c /tmp/emu4.json
rc=$?
[ $rc -ne 0 ] && [ $rc -ne 124 ] || { tail -20 /tmp/emu4.log; fail "mdts 4 not refused (exit $rc)"; }
grep -q "configured mdts 4 allows host transfers above the 32768 bytes this backend carries per command" /tmp/emu4.log ||
  { tail -20 /tmp/emu4.log; fail "no reason given for refusing mdts 4"; }
echo "mdts 4 refused: exit $rc"
