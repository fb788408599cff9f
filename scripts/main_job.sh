#!/usr/bin/env bash
# The main job: until the service exists, open and close the logger.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp /tmp/qorv_kest_log.XXXXXX)
NVME_KEST_LOGFILE_PATH=$log build/bin/log_init_check
cat "$log"
rm -f "$log"
