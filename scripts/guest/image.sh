#!/usr/bin/env bash
# Builds, once, the guest's kernel and base initramfs from Debian packages into DIR (kept there as a cache):
# the distribution kernel with the modules the tests load, static busybox, iproute2, rdma-core with the rxe
# provider and nvme-cli. Exit 0 when DIR/vmlinuz and DIR/base.cpio.gz are ready, 77 (with the reason on stderr)
# when this machine cannot have them, another status on a real failure.
# Usage: scripts/guest/image.sh DIR
set -euo pipefail
dir=${1:?usage: image.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp() { cat "$0" "$(dirname "$0")/init" | sha256sum | cut -d" " -f1; }
skip() { echo "guest image: SKIP: $*" >&2; exit 77; }

[ -f "$dir/vmlinuz" ] && [ -f "$dir/base.cpio.gz" ] && [ -f "$dir/base.stamp" ] &&
  [ "$(cat "$dir/base.stamp")" = "$(stamp)" ] && exit 0

for tool in busybox nvme dpkg-deb depmod modprobe cpio; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
[ -x /usr/sbin/ip ] || skip "iproute2 is not installed"
[ -x /usr/bin/rdma ] || skip "iproute2's rdma tool is not installed"
rxe_lib=$(ls /usr/lib/x86_64-linux-gnu/libibverbs/librxe-rdmav*.so 2>/dev/null | head -n1 || true)
[ -n "$rxe_lib" ] || skip "the rxe provider of ibverbs-providers is not installed"

# The kernel: a .deb given by QORV_GUEST_KERNEL_DEB, else the one the distribution's linux-image-amd64 names.
deb=${QORV_GUEST_KERNEL_DEB:-}
if [ -z "$deb" ]; then
  deb=$(ls "$dir"/linux-image-*.deb 2>/dev/null | head -n1 || true)
fi
if [ -z "$deb" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ && !p {p = $2} END {print p}')
  [ -n "$pkg" ] || skip "apt knows no linux-image-amd64 kernel package (apt-get update first)"
  (cd "$dir" && apt-get download -q "$pkg" >/dev/null 2>&1) || skip "cannot download $pkg"
  deb=$(ls "$dir"/"$pkg"_*.deb | head -n1)
fi

work=$(mktemp -d "$dir/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
kroot=$work/kernel
dpkg-deb -x "$deb" "$kroot"
kver=$(ls "$kroot/lib/modules" | head -n1)
[ -n "$kver" ] || { echo "guest image: no modules in $deb" >&2; exit 1; }
depmod -b "$kroot" "$kver"

root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,etc,run,lib64,usr/bin,usr/sbin,etc/libibverbs.d,test}

# Module closure, in load order; crc32_generic is needed by rxe without being a declared dependency.
modules="crc32_generic crc32c_generic configfs null_blk dummy rdma_rxe ib_uverbs rdma_ucm nvmet nvmet_rdma
  nvme_fabrics nvme_rdma virtio_pci virtio_blk"
: >"$root/etc/modules.load"
for m in $modules; do
  modprobe -d "$kroot" -S "$kver" --show-depends "$m" | while read -r kind path _; do
    [ "$kind" = insmod ] || continue
    rel=${path#"$kroot"}
    grep -qxF "$rel" "$root/etc/modules.load" && continue
    mkdir -p "$root$(dirname "$rel")"
    cp "$path" "$root$rel"
    echo "$rel" >>"$root/etc/modules.load"
  done
done

cp /bin/busybox "$root/bin/busybox"
# Programs with every shared library they load, the ones opened with dlopen included.
copy_with_libs() {
  local f
  for f in "$@"; do
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
    ldd "$f" 2>/dev/null | awk '/=> \// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
      [ -e "$root$lib" ] && continue
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
  done
}
copy_with_libs /usr/sbin/ip /usr/bin/rdma /usr/sbin/nvme "$rxe_lib"
for t in ibv_devices ibv_devinfo; do
  [ -x /usr/bin/$t ] && copy_with_libs /usr/bin/$t
done
gcc_s=$(ldconfig -p | awk '/libgcc_s.so.1 .*x86-64/ {p = $NF} END {print p}')
[ -n "$gcc_s" ] && copy_with_libs "$gcc_s"
cp /etc/libibverbs.d/rxe.driver "$root/etc/libibverbs.d/"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
cp "$(dirname "$0")/init" "$root/init"
chmod 755 "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/base.cpio.gz"
cp "$kroot/boot/vmlinuz-$kver" "$work/vmlinuz"
mv "$work/base.cpio.gz" "$dir/base.cpio.gz"
mv "$work/vmlinuz" "$dir/vmlinuz"
stamp >"$dir/base.stamp"
