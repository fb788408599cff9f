#!/usr/bin/env bash
# Set-up, build, and every test through CTest. ./test.sh asan|tsan runs the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-default}
scripts/setup.sh "$preset"
ctest --preset "$preset" -j"$(nproc)" --timeout 300
