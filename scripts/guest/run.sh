#!/usr/bin/env bash
# Boots the test guest under QEMU and runs one test script inside it; the script's exit status is this
# command's, its console output goes to LOG (and to stdout with -v).
# Usage: scripts/guest/run.sh [-v] [-d DIR] [-l LOG] SCRIPT [FILE ...]
#   DIR   cache of the kernel and base initramfs (default: $QORV_GUEST_DIR, else build/guest)
#   FILE  programs and data copied to /test/bin of the guest, programs with their shared libraries
# SCRIPT runs as /test/run.sh, next to scripts/guest/lib.sh as /test/lib.sh; QORV_GUEST_ADDR is the guest's
# soft-RoCE address. Exit 77 when QEMU or the kernel cannot be had here (the reason is printed).
# QORV_GUEST_ACCEL=kvm asks for KVM (only where it is real hardware virtualisation); the default is TCG.
# QORV_GUEST_QEMU_ARGS: further QEMU arguments (devices such as a vhost-user disk), split at spaces;
# QORV_GUEST_APPEND: more kernel parameters; QORV_GUEST_STDIN: what the guest's console reads (default /dev/null), e.g. a FIFO a test driver writes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${QORV_GUEST_DIR:-$here/../../build/guest}
log=""
verbose=0
while getopts "vd:l:" o; do
  case $o in
    v) verbose=1 ;;
    d) dir=$OPTARG ;;
    l) log=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
script=${1:?usage: run.sh [-v] [-d DIR] [-l LOG] SCRIPT [FILE ...]}
shift
skip() { echo "guest: SKIP: $*"; exit 77; }

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)"
mkdir -p "$dir"
# One image build at a time when several tests start together.
(
  flock 9
  "$here/image.sh" "$dir"
) 9>"$dir/.lock" || { rc=$?; [ $rc -eq 77 ] && skip "the guest image cannot be built here"; exit $rc; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qorv-guest.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/test/bin"
cp "$script" "$root/test/run.sh"
cp "$here/lib.sh" "$root/test/lib.sh"
for f in "$@"; do
  cp -L "$f" "$root/test/bin/"
  if [ -x "$f" ] && file -L "$f" | grep -q 'dynamically linked'; then
    ldd "$f" | awk '/=> \// {print $3}' | while read -r lib; do
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
  fi
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/test.cpio.gz"
# Two concatenated archives make one initramfs: the cached base, then this test's files over it.
cat "$dir/base.cpio.gz" "$work/test.cpio.gz" >"$work/initrd.gz"

accel="tcg,thread=multi"
cpu="max"
if [ "${QORV_GUEST_ACCEL:-tcg}" = kvm ]; then
  accel=kvm
  cpu=host
fi
[ -n "$log" ] || log=$work/console.log
# no_timer_check: on a busy machine TCG may not show the kernel a timer interrupt in its short boot check,
# which then panics ("IO-APIC + timer doesn't work").
set +e
timeout "${QORV_GUEST_TIMEOUT:-600}" "$qemu" -accel "$accel" -cpu "$cpu" -smp 2 -m 1G -nographic -no-reboot \
  -nodefaults -serial stdio -nic none -kernel "$dir/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet no_timer_check ${QORV_GUEST_APPEND:-}" ${QORV_GUEST_QEMU_ARGS:-} <"${QORV_GUEST_STDIN:-/dev/null}" >"$log" 2>&1
qrc=$?
set -e
[ $verbose -eq 1 ] && cat "$log"
result=$(tr -d '\r' <"$log" | sed -n 's/^QORV-GUEST-RESULT=\([0-9]*\)$/\1/p' | tail -n1)
if [ -z "$result" ]; then
  [ $verbose -eq 1 ] || tail -n 40 "$log"
  echo "guest: no result from the guest (qemu status $qrc)"
  exit 1
fi
[ "$result" -eq 0 ] || { [ $verbose -eq 1 ] || tail -n 60 "$log"; }
exit "$result"
