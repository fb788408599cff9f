#!/usr/bin/env bash
# Installs what the build and the tests need (only what is missing), then configures and builds.
# Usage: scripts/setup.sh [preset]   (default, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libibverbs-dev librdmacm-dev rdma-core
  libpython3-dev python3
  uuid-dev libdpdk-dev libnvme-dev libjson-c-dev
  libaio-dev liburing-dev
  linux-libc-dev
  clang libclang-rt-dev
  qemu-system-x86 busybox-static nvme-cli iproute2 ibverbs-providers ibverbs-utils rdmacm-utils kmod cpio file
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "build${preset/#default/}/build.ninja" ] && [ "$preset" = default ]; then
  cmake --preset default >/dev/null
elif [ "$preset" != default ] && [ ! -f "build-$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset" -j"$(nproc)"
