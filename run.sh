#!/usr/bin/env bash
# Set-up, build, and the main job on the simulated adapter's embedded default topology.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh default
exec scripts/main_job.sh
