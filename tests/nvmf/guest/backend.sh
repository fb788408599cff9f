# The backend controller against nvmet-rdma: namespace changes in configfs arrive as events; the port taken away
# gives one failure report, and the path comes back with the port.
. /test/lib.sh
nqn=nqn.2024-01.io.qorv:guest-target
nvmet_rdma_target "$nqn"
dd if=/dev/zero of=/tmp/nvmet/ns2.img bs=1M count=0 seek=32 2>/dev/null
mkdir "$cfg/subsystems/$nqn/namespaces/2"
echo /tmp/nvmet/ns2.img >"$cfg/subsystems/$nqn/namespaces/2/device_path"
echo 1 >"$cfg/subsystems/$nqn/namespaces/2/buffered_io"
export NVME_KEST_LOGFILE_PATH=/tmp/backend.log NVME_KEST_LOG_LEVEL=INFO
nvmf_guest_check backend "$QORV_GUEST_ADDR" 4420 "$nqn" nqn.2024-01.io.qorv:guest-host ||
  { grep -v "QPN" /tmp/backend.log | tail -40; fail backend; }
grep -c "is failing on" /tmp/backend.log
