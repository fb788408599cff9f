# 100 create/destroy cycles leave no verbs object behind; waits that cannot end are bounded or woken.
. /test/lib.sh
nqn=nqn.2024-01.io.qorv:guest-target
host=nqn.2024-01.io.qorv:guest-host
nvmet_rdma_target "$nqn"
export NVME_KEST_LOGFILE_PATH=/tmp/check.log NVME_KEST_LOG_LEVEL=INFO
nvmf_guest_check cycles "$QORV_GUEST_ADDR" 4420 "$nqn" "$host" 100 || { grep -v "QPN\|allocated" /tmp/check.log | tail -60; fail cycles; }
rdma res show
nvmf_guest_check waiters "$QORV_GUEST_ADDR" 4420 "$nqn" "$host" || { tail -50 /tmp/check.log; fail waiters; }
