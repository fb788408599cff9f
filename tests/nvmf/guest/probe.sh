# The diagnostic programs against the kernel's nvmet-rdma: the probe declares no MDTS, the kernel's target
# has one, so the start is refused with -22 (exit status 234).
. /test/lib.sh
nqn=nqn.2024-01.io.qorv:guest-target
nvmet_rdma_target "$nqn"
export NVME_KEST_LOGFILE_PATH=/tmp/probe.log NVME_KEST_LOG_LEVEL=INFO
nvmf_ctrl_probe "$QORV_GUEST_ADDR" 4420 "$nqn" 4 >/tmp/probe.out
rc=$?
cat /tmp/probe.out
[ $rc -eq 234 ] || { cat /tmp/probe.log; fail "probe exit status $rc"; }
grep -q "cannot start nvmf ctrl" /tmp/probe.out || fail "no start failure printed"
grep -q "Remote target mdts is limited to [1-9][0-9]* while configured mdts is unlimited (valued to 0)" /tmp/probe.log ||
  { cat /tmp/probe.log; fail "MDTS refusal not logged"; }
grep -q "NVMf ctrl created with type 1" /tmp/probe.log || fail "backend not created"
nvmf_rdma_ctrl_check || fail "nvmf_rdma_ctrl_check"
echo "probe refused the target's MDTS; transport check passed"
