# Helpers for the guest's test scripts (sourced from /test/run.sh).
# nvmet_rdma_target NQN PORTID: a subsystem with namespace 1 on a 64 MiB file, listening on rdma 4420.
# Any host may connect: acceptable only inside this throw-away guest, whose one address is on a dummy netdev.
cfg=/sys/kernel/config/nvmet
nvmet_rdma_target() {
  nqn=$1
  mkdir -p /tmp/nvmet
  dd if=/dev/zero of=/tmp/nvmet/ns1.img bs=1M count=0 seek=64 2>/dev/null
  mkdir "$cfg/subsystems/$nqn"
  echo 1 >"$cfg/subsystems/$nqn/attr_allow_any_host"
  mkdir "$cfg/subsystems/$nqn/namespaces/1"
  echo /tmp/nvmet/ns1.img >"$cfg/subsystems/$nqn/namespaces/1/device_path"
  echo 1 >"$cfg/subsystems/$nqn/namespaces/1/buffered_io"
  echo 1 >"$cfg/subsystems/$nqn/namespaces/1/enable"
  mkdir "$cfg/ports/1"
  echo rdma >"$cfg/ports/1/addr_trtype"
  echo ipv4 >"$cfg/ports/1/addr_adrfam"
  echo "$QORV_GUEST_ADDR" >"$cfg/ports/1/addr_traddr"
  echo 4420 >"$cfg/ports/1/addr_trsvcid"
  ln -s "$cfg/subsystems/$nqn" "$cfg/ports/1/subsystems/$nqn"
}
fail() { echo "FAIL: $*"; exit 1; }
