# Inside the guest: the kernel's own virtio_blk driver on a vhost-user disk served by the emulation service.
# /test/bin/vhost.env names the case and what the controller set. Lines starting with "VHOST-" are for the
# host-side driver, which answers "go" on the console where a step waits for it.
. /test/lib.sh
. /test/bin/vhost.env

# The host side acted: it writes one line on the console.
wait_go() {
  echo "VHOST-WAIT $1"
  read -r reply || fail "console closed while waiting for $1"
  [ "$reply" = go ] || fail "host answered \"$reply\" to $1"
}

wait_vda() {
  for _ in $(seq 1 600); do
    [ -b /dev/vda ] && [ -e /sys/block/vda/serial ] && return 0
    sleep 0.1
  done
  dmesg | grep -i virtio
  fail "no /dev/vda"
}

# What the kernel made of the device: sysfs and blockdev against the controller's values.
check_identity() {
  sectors=$1
  [ "$(cat /sys/block/vda/size)" = "$sectors" ] || fail "size $(cat /sys/block/vda/size), want $sectors"
  [ "$(blockdev --getsize64 /dev/vda)" = $((sectors * 512)) ] || fail "getsize64 $(blockdev --getsize64 /dev/vda)"
  [ "$(cat /sys/block/vda/queue/logical_block_size)" = "$LBS" ] ||
    fail "logical block size $(cat /sys/block/vda/queue/logical_block_size), want $LBS"
  [ "$(blockdev --getss /dev/vda)" = "$LBS" ] || fail "getss $(blockdev --getss /dev/vda)"
  [ "$(cat /sys/block/vda/serial)" = "$SERIAL" ] || fail "serial \"$(cat /sys/block/vda/serial)\", want $SERIAL"
  nq=$(ls /sys/block/vda/mq | wc -l)
  [ "$nq" = "$QUEUES" ] || fail "$nq queues, want $QUEUES"
}

# Writes COUNT 4 KiB blocks of a random pattern at block OFF with O_DIRECT from CPU, reads them back the
# same way and compares; prints the pattern's digest for the host side.
pattern_io() {
  cpu=$1 off=$2 count=$3
  dd if=/dev/urandom of=/tmp/pat.$off bs=4096 count="$count" 2>/dev/null
  taskset -c "$cpu" dd if=/tmp/pat.$off of=/dev/vda bs=4096 seek="$off" count="$count" oflag=direct \
    conv=notrunc 2>/dev/null || fail "O_DIRECT write at block $off"
  taskset -c "$cpu" dd if=/dev/vda of=/tmp/back.$off bs=4096 skip="$off" count="$count" iflag=direct \
    2>/dev/null || fail "O_DIRECT read at block $off"
  cmp /tmp/pat.$off /tmp/back.$off || fail "read back differs at block $off"
  echo "VHOST-DATA off=$((off * 4096)) len=$((count * 4096)) md5=$(md5sum </tmp/pat.$off | cut -d' ' -f1)"
}

# Reads LEN bytes at byte OFF with O_DIRECT and prints their digest.
digest_at() {
  dd if=/dev/vda bs=4096 skip=$(($1 / 4096)) count=$(($2 / 4096)) iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1
}

# One CPU's writer: in pass p, block k of pattern A (p even) or B (p odd) goes to block base + k, is read back
# and compared at once; it runs until the host says stop and every block has been written twice. Then
# /tmp/expect.CPU holds what the disk must keep: each block's last copy.
io_loop() {
  cpu=$1 base=$2 i=0
  dd if=/dev/urandom of=/tmp/loop.$cpu.0 bs=4096 count=64 2>/dev/null
  dd if=/dev/urandom of=/tmp/loop.$cpu.1 bs=4096 count=64 2>/dev/null
  while [ ! -f /tmp/stop ] || [ $i -lt 128 ]; do
    k=$((i % 64)) src=/tmp/loop.$cpu.$((i / 64 % 2))
    dd if=$src of=/tmp/blk.$cpu bs=4096 skip=$k count=1 2>/dev/null
    taskset -c "$cpu" dd if=/tmp/blk.$cpu of=/dev/vda bs=4096 seek=$((base + k)) count=1 oflag=direct \
      conv=notrunc 2>/dev/null || { echo "VHOST-LOOP-FAIL write cpu $cpu block $((base + k))"; return 1; }
    taskset -c "$cpu" dd if=/dev/vda of=/tmp/rb.$cpu bs=4096 skip=$((base + k)) count=1 iflag=direct \
      2>/dev/null || { echo "VHOST-LOOP-FAIL read cpu $cpu block $((base + k))"; return 1; }
    cmp -s /tmp/blk.$cpu /tmp/rb.$cpu || { echo "VHOST-LOOP-FAIL data cpu $cpu block $((base + k))"; return 1; }
    i=$((i + 1))
  done
  : >/tmp/expect.$cpu
  for k in $(seq 0 63); do
    dd if=/tmp/loop.$cpu.$(((i - 1 - k) / 64 % 2)) of=/tmp/expect.$cpu bs=4096 skip=$k seek=$k count=1 \
      conv=notrunc 2>/dev/null
  done
  echo "$i" >/tmp/iters.$cpu
}

wait_vda
check_identity "$SECTORS"
echo "VHOST-IDENTITY ok"

case "$CASE" in
write)
  # Both queues carry IO: one writer pinned to each CPU (blk-mq maps one queue per CPU here).
  pattern_io 0 16 32
  pattern_io 1 256 32
  # A driver reset (unbind, bind) stops and restarts the device; the data is still there.
  echo virtio0 >/sys/bus/virtio/drivers/virtio_blk/unbind
  [ -b /dev/vda ] && fail "vda still there after unbind"
  echo virtio0 >/sys/bus/virtio/drivers/virtio_blk/bind
  wait_vda
  check_identity "$SECTORS"
  [ "$(digest_at $((16 * 4096)) $((32 * 4096)))" = "$(md5sum </tmp/pat.16 | cut -d' ' -f1)" ] ||
    fail "data changed across the driver reset"
  pattern_io 1 512 8
  # The controller goes and comes back while the driver is live: the front-end reconnects to the new socket
  # and the device goes on from where its rings stood.
  wait_go reconnect
  [ "$(digest_at $((512 * 4096)) $((8 * 4096)))" = "$(md5sum </tmp/pat.512 | cut -d' ' -f1)" ] ||
    fail "data changed across the reconnect"
  pattern_io 0 768 8
  pattern_io 1 1024 8
  ;;
read)
  # A later boot (a new front-end connection) reads what an earlier one wrote.
  echo "VHOST-DIGEST $(digest_at "$OFF" "$LEN")"
  ;;
resize)
  pattern_io 0 0 8
  wait_go resize
  for _ in $(seq 1 600); do
    [ "$(cat /sys/block/vda/size)" = "$NEW_SECTORS" ] && break
    sleep 0.1
  done
  check_identity "$NEW_SECTORS"
  dmesg | grep -q "vda.*new size" || fail "the kernel logged no capacity change"
  # The grown part is usable: its last blocks, past the old end.
  pattern_io 1 $((NEW_SECTORS / 8 - 16)) 16
  ;;
suspend)
  rm -f /tmp/stop
  io_loop 0 64 >/tmp/loop0.log 2>&1 &
  p0=$!
  io_loop 1 128 >/tmp/loop1.log 2>&1 &
  p1=$!
  echo "VHOST-IO running"
  wait_go suspend
  touch /tmp/stop
  wait $p0 || { cat /tmp/loop0.log; fail "writer on CPU 0"; }
  wait $p1 || { cat /tmp/loop1.log; fail "writer on CPU 1"; }
  echo "VHOST-ITERATIONS $(cat /tmp/iters.0) $(cat /tmp/iters.1)"
  # The last copy of every block is on the disk.
  for cpu in 0 1; do
    base=$((64 + cpu * 64))
    want=$(md5sum </tmp/expect.$cpu | cut -d' ' -f1)
    [ "$(digest_at $((base * 4096)) $((64 * 4096)))" = "$want" ] || fail "blocks of CPU $cpu differ after the suspension"
    echo "VHOST-DATA off=$((base * 4096)) len=$((64 * 4096)) md5=$want"
  done
  ;;
*)
  fail "unknown case $CASE"
  ;;
esac
echo "VHOST-DONE"
