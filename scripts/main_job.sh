#!/usr/bin/env bash
# The main job: the emulation service qorv_kest_emu on the simulated adapter's default topology, managed over
# its JSON-RPC socket: SPDK bdevs (memory and file-backed), an NVMe subsystem and controller on NVMe PF0 with
# both bdevs as namespaces, a virtio-blk controller on virtio-blk PF0; kest-host as the host of both (identify,
# write, read back and compare, short benchmarks), the statistics methods, a namespace detached and attached
# again while the host watches the change events, deletion of every controller and an orderly stop.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${QORV_BIN:-build/bin}
nvme=kestsim0/pf0
vblk=kestsim0/pf0

if [ ! -x "$bin/qorv_kest_emu" ]; then
  # A tree without the service: only open and close the logger.
  echo "main job: $bin/qorv_kest_emu not built; logger check only"
  log=$(mktemp /tmp/qorv_kest_log.XXXXXX)
  NVME_KEST_LOGFILE_PATH=$log "$bin/log_init_check"
  cat "$log"
  rm -f "$log"
  exit 0
fi

dir=$(mktemp -d /dev/shm/qorv-main-XXXXXX)
export KEST_SIM_DIR=$dir
unset KEST_SIM_CONFIG KEST_SIM_FAULTS
sock=$dir/spdk.sock
emu_pid=
watch_pid=
cleanup() {
  for p in $watch_pid $emu_pid; do
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}
trap cleanup EXIT

start_s=$(date +%s.%N)
step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "main job: $*" >&2
  [ -f "$dir/emu.log" ] && { echo "--- service log (last 40 lines):" >&2; tail -n 40 "$dir/emu.log" >&2; }
  [ -s "$dir/emu.out" ] && { echo "--- service output (last 40 lines):" >&2; tail -n 40 "$dir/emu.out" >&2; }
  exit 1
}
rpc() {
  echo "\$ rpc.py $*"
  python3 scripts/rpc.py -s "$sock" "$@" || fail "rpc $1 failed"
}
# The same, with the result kept in $out instead of printed.
rpcq() { out=$(python3 scripts/rpc.py -s "$sock" "$@") || fail "rpc $1 failed"; }
# kest-host enables the controller for each command; the SPDK-bdev backend offers the namespaces from the IO
# driver's thread right after the enable, so a command may come a moment too early.
kh() {
  local try=0
  echo "\$ kest-host $*"
  while :; do
    try=$((try + 1))
    if "$bin/kest-host" "$@" >"$dir/kh.out" 2>"$dir/kh.err" && ! grep -q "^nsze *: 0$" "$dir/kh.out"; then
      cat "$dir/kh.out"
      return 0
    fi
    if [ "$try" -ge 10 ] || ! grep -qi "identify-ns\|^nsze *: 0$\|Invalid Namespace\|Invalid Field" \
        "$dir/kh.out" "$dir/kh.err"; then
      cat "$dir/kh.out"
      cat "$dir/kh.err" >&2
      return 1
    fi
    sleep 0.1
  done
}
json() { python3 -c "import json,sys; r=json.load(sys.stdin); print($1)"; }

step "qorv_kest_emu on two cores (KEST_SIM_DIR=$dir)"
NVME_KEST_LOGFILE_PATH=$dir/emu.log "$bin/qorv_kest_emu" -m 0x3 -r "$sock" >"$dir/emu.out" 2>&1 &
emu_pid=$!
for _ in $(seq 1 200); do
  python3 scripts/rpc.py -s "$sock" -t 1 spdk_get_version >/dev/null 2>&1 && break
  kill -0 "$emu_pid" 2>/dev/null || fail "qorv_kest_emu ended during start-up"
  sleep 0.05
done
grep "QORV_KEST started successfully" "$dir/emu.out" || fail "qorv_kest_emu did not come up"

step "SPDK bdevs: a 64 MiB malloc bdev and a 64 MiB file behind an aio bdev, and one for virtio-blk"
truncate -s 64M "$dir/aio.img"
rpc bdev_malloc_create -b Malloc0 64 512
rpc bdev_aio_create "$dir/aio.img" Aio0 4096
rpc bdev_malloc_create -b Malloc1 32 512

step "NVMe subsystem, controller on PF0, both bdevs as namespaces"
if [ -r /etc/machine-id ] && [ -s /etc/machine-id ]; then
  rpc subsystem_nvme_create --serial_number QORV0001 --model_number "qorv emulated NVMe"
else
  rpc subsystem_nvme_create --nqn nqn.2021-06.qorv.kest:main-job:0 --serial_number QORV0001 \
    --model_number "qorv emulated NVMe"
fi
rpcq subsystem_nvme_list
nqn=$(echo "$out" | json 'r[0]["nqn"]')
rpc controller_nvme_create --nqn "$nqn" --emulation_manager kestsim0 --pf_id 0 --nr_io_queues 8
rpc controller_nvme_namespace_attach --ctrl NvmeEmu0pf0 --nsid 1 --bdev_type spdk --bdev Malloc0
rpc controller_nvme_namespace_attach --ctrl NvmeEmu0pf0 --nsid 2 --bdev_type spdk --bdev Aio0
rpc controller_nvme_namespace_list --ctrl NvmeEmu0pf0
rpc subsystem_nvme_list

step "a refused request (a namespace on a bdev that does not exist) and where its cause is told"
echo "\$ rpc.py controller_nvme_namespace_attach --ctrl NvmeEmu0pf0 --nsid 3 --bdev_type spdk --bdev NoSuchBdev"
if python3 scripts/rpc.py -s "$sock" controller_nvme_namespace_attach --ctrl NvmeEmu0pf0 --nsid 3 \
    --bdev_type spdk --bdev NoSuchBdev 2>"$dir/refused.err"; then
  fail "a namespace on a missing bdev was accepted"
fi
cat "$dir/refused.err"
grep -q '"Invalid parameters"' "$dir/refused.err" || fail "the refusal is not \"Invalid parameters\""
# The service's own lines go to its log file (NVME_KEST_LOGFILE_PATH, by default a new file under
# /var/log/qorv_kest/); SPDK's own lines go to its standard error.
echo "the cause, in the service's log file $dir/emu.log:"
grep "Bdev NoSuchBdev cannot be found" "$dir/emu.log" || fail "the cause of the refusal is not in the log file"

step "virtio-blk controller on virtio-blk PF0 over Malloc1"
rpc controller_virtio_blk_create --emulation_manager kestsim0 --pf_id 0 --bdev_type spdk --bdev Malloc1 \
  --num_queues 2
rpc controller_list

step "kest-host list"
"$bin/kest-host" list | grep -v "not created"

step "NVMe host: identify the controller and both namespaces"
kh nvme $nvme identify-ctrl || fail "identify-ctrl failed"
kh nvme $nvme identify-ns --nsid 1 || fail "identify-ns 1 failed"
kh nvme $nvme identify-ns --nsid 2 || fail "identify-ns 2 failed"

step "NVMe host: 256 KiB of random data to each namespace, read back and compared"
head -c $((256 * 1024)) /dev/urandom >"$dir/in.bin"
for ns in 1 2; do
  blocks=$([ $ns = 1 ] && echo 512 || echo 64)
  kh nvme $nvme write --nsid $ns --lba 128 --blocks $blocks --file "$dir/in.bin" || fail "write ns $ns failed"
  kh nvme $nvme read --nsid $ns --lba 128 --blocks $blocks --file "$dir/out.bin" || fail "read ns $ns failed"
  cmp "$dir/in.bin" "$dir/out.bin" || fail "namespace $ns: data read back differs from data written"
  echo "namespace $ns: 262144 bytes read back identical"
done

step "virtio-blk host: device, then 256 KiB written, read back and compared"
"$bin/kest-host" vblk $vblk info || fail "vblk info failed"
"$bin/kest-host" vblk $vblk write --lba 64 --blocks 512 --file "$dir/in.bin" || fail "vblk write failed"
"$bin/kest-host" vblk $vblk read --lba 64 --blocks 512 --file "$dir/out.bin" || fail "vblk read failed"
cmp "$dir/in.bin" "$dir/out.bin" || fail "virtio-blk: data read back differs from data written"
echo "virtio-blk: 262144 bytes read back identical"

step "benchmarks: 4 KiB random IO, queue depth 32, 1 s each"
kh nvme $nvme bench --nsid 1 --rw randwrite --bs 4096 --qd 32 --queues 2 --seconds 1 || fail "bench failed"
"$bin/kest-host" vblk $vblk bench --rw randwrite --bs 4096 --qd 32 --queues 2 --seconds 1 || fail "vblk bench failed"
# The last one leaves the controller enabled, so its namespaces' figures are still there for the statistics.
kh nvme $nvme bench --nsid 1 --rw randread --bs 4096 --qd 32 --queues 2 --seconds 1 --json --keep ||
  fail "bench failed"
host_reads=$(json 'r["ios"] + r["errors"]' <"$dir/kh.out")

step "statistics of the NVMe controller after the host's $host_reads reads"
rpcq controller_nvme_get_iostat --name NvmeEmu0pf0
echo "$out"
stat_reads=$(echo "$out" | json '[b for b in r["controllers"][0]["bdevs"] if b["bdev_name"] == "Malloc0"][0]["read_ios"]')
[ "$stat_reads" = "$host_reads" ] || fail "iostat counts $stat_reads reads of Malloc0, the host did $host_reads"
rpcq controller_nvme_get_debugstat --name NvmeEmu0pf0 --fw_counters false
echo "$out"
dbg_reads=$(echo "$out" | json 'r["controllers"][0]["global"]["hw_read_cmds"]')
[ "$dbg_reads" = "$host_reads" ] || fail "debugstat counts $dbg_reads reads, the host did $host_reads"
echo "iostat and debugstat: $host_reads reads, as the host did"
rpc controller_virtio_blk_get_iostat --name VblkEmu0pf0

step "namespace 2 detached and attached again while the host watches the change events"
"$bin/kest-host" nvme $nvme watch-ns --events 2 --timeout 20 >"$dir/watch.out" 2>&1 &
watch_pid=$!
for _ in $(seq 1 200); do
  grep -q "watching, active namespaces: 1 2" "$dir/watch.out" && break
  kill -0 "$watch_pid" 2>/dev/null || break
  sleep 0.05
done
grep "watching" "$dir/watch.out" || { cat "$dir/watch.out"; fail "the host does not watch"; }
rpc controller_nvme_namespace_detach --ctrl NvmeEmu0pf0 --nsid 2
for _ in $(seq 1 200); do
  grep -q "^event 1" "$dir/watch.out" && grep -A2 "^event 1" "$dir/watch.out" | grep -q "active" && break
  sleep 0.05
done
rpc controller_nvme_namespace_attach --ctrl NvmeEmu0pf0 --nsid 2 --bdev_type spdk --bdev Aio0
wait "$watch_pid" || { cat "$dir/watch.out"; fail "the host's watch failed"; }
watch_pid=
cat "$dir/watch.out"
[ "$(grep -c "Namespace Attribute Changed, log page 04h" "$dir/watch.out")" = 2 ] || fail "two events expected"
rpc controller_nvme_namespace_list --ctrl NvmeEmu0pf0

step "deletion of every controller"
rpc controller_nvme_delete --name NvmeEmu0pf0
rpc controller_virtio_blk_delete --name VblkEmu0pf0
rpc subsystem_nvme_delete --nqn "$nqn"
rpc controller_list

step "stop: SIGTERM, wait"
kill -TERM "$emu_pid"
status=0
wait "$emu_pid" || status=$?
emu_pid=
[ "$status" -eq 0 ] || fail "qorv_kest_emu exit status $status"
echo "qorv_kest_emu exit status 0"
if grep -E "\] (ERR|ERROR)" "$dir/emu.log" | grep -v "NoSuchBdev" >/dev/null 2>&1; then
  echo "--- errors in the service log (besides the refused request's):"
  grep -E "\] (ERR|ERROR)" "$dir/emu.log" | grep -v "NoSuchBdev"
fi
echo
printf 'main job: done in %.1f s\n' "$(echo "$(date +%s.%N) - $start_s" | bc)"
