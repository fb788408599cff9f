#!/usr/bin/env bash
# Demonstration of the stand-alone controller program: nvme_emu_standalone on a memory disk behind NVMe PF0 of
# the simulated adapter's default topology, driven by kest-host as the host (identify, write, read back and
# compare, a short benchmark), then an orderly stop. The main job (scripts/main_job.sh) runs the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${QORV_BIN:-build/bin}
fn=kestsim0/pf0

if [ ! -x "$bin/nvme_emu_standalone" ]; then
  # A tree without the controller program: only open and close the logger.
  echo "standalone demo: $bin/nvme_emu_standalone not built" >&2
  exit 1
fi

dir=$(mktemp -d /dev/shm/qorv-main-XXXXXX)
export KEST_SIM_DIR=$dir
unset KEST_SIM_CONFIG KEST_SIM_FAULTS
emu_pid=
cleanup() {
  if [ -n "$emu_pid" ] && kill -0 "$emu_pid" 2>/dev/null; then
    kill -KILL "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
kh() { "$bin/kest-host" "$@"; }
fail() {
  echo "standalone demo: $*" >&2
  [ -f "$dir/emu.log" ] && { echo "--- controller log:" >&2; cat "$dir/emu.log" >&2; }
  [ -s "$dir/emu.out" ] && { echo "--- controller output:" >&2; cat "$dir/emu.out" >&2; }
  exit 1
}

cat >"$dir/conf.json" <<'EOF'
{
  "ctrl": { "emu_mode": "sqe_only", "mdts": 6, "nr_io_queues": 32, "rdma_device": "kestsim0" },
  "backends": [ { "type": "memdisk", "name": "main_memdisk", "size_mb": 64, "block_order": 9,
                  "paths": [ { "addr": "" } ] } ]
}
EOF

step "nvme_emu_standalone -d kestsim0 -i 0 -n 1 on a 64 MiB memory disk (KEST_SIM_DIR=$dir)"
NVME_KEST_LOGFILE_PATH=$dir/emu.log "$bin/nvme_emu_standalone" -d kestsim0 -i 0 -c "$dir/conf.json" -n 1 \
  >"$dir/emu.out" 2>&1 &
emu_pid=$!
for _ in $(seq 1 400); do
  grep -q "threads is ready on" "$dir/emu.log" 2>/dev/null && break
  kill -0 "$emu_pid" 2>/dev/null || fail "nvme_emu_standalone ended during start-up"
  sleep 0.05
done
grep -q "threads is ready on" "$dir/emu.log" 2>/dev/null || fail "nvme_emu_standalone did not come up"
grep "threads is ready on" "$dir/emu.log"

step "kest-host list"
"$bin/kest-host" list

step "identify controller"
kh nvme $fn identify-ctrl || fail "identify-ctrl failed"

step "identify namespace 1"
kh nvme $fn identify-ns --nsid 1 || fail "identify-ns failed"

step "write 256 KiB of random data at LBA 2048, read it back and compare"
head -c $((256 * 1024)) /dev/urandom >"$dir/in.bin"
kh nvme $fn write --lba 2048 --blocks 512 --file "$dir/in.bin" || fail "write failed"
kh nvme $fn read --lba 2048 --blocks 512 --file "$dir/out.bin" || fail "read failed"
cmp "$dir/in.bin" "$dir/out.bin" || fail "data read back differs from data written"
echo "compare: 262144 bytes identical"

step "benchmark: 4 KiB random IO, one queue, queue depth 32, 1 s each"
kh nvme $fn bench --rw randwrite --bs 4096 --qd 32 --queues 1 --seconds 1 || fail "bench randwrite failed"
kh nvme $fn bench --rw randread --bs 4096 --qd 32 --queues 1 --seconds 1 || fail "bench randread failed"

step "stop: SIGINT, wait"
kill -INT "$emu_pid"
status=0
wait "$emu_pid" || status=$?
emu_pid=
[ "$status" -eq 0 ] || fail "nvme_emu_standalone exit status $status"
echo "nvme_emu_standalone exit status 0"
if grep -E "\] (ERR|ERROR)" "$dir/emu.log" >/dev/null; then
  echo "--- errors in the controller log:"
  grep -E "\] (ERR|ERROR)" "$dir/emu.log"
fi
echo
echo "standalone demo: done"
