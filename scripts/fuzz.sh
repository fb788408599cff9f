#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, then runs each for a bounded time.
# Usage: scripts/fuzz.sh [fuzzer ...]      (default: every fuzzer of fuzz/)
# Environment: FUZZ_SECONDS (per fuzzer, default 60), FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (build -j, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQORV_FUZZ=ON -DQORV_SANITIZE=address \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
fi

if [ $# -gt 0 ]; then
  targets=("$@")
  ninja -C "$build" -j"$jobs" "${targets[@]}"
else
  ninja -C "$build" -j"$jobs" qorv_fuzzers
  targets=()
  for f in "$build"/fuzz/*; do
    [ -f "$f" ] && [ -x "$f" ] && targets+=("$(basename "$f")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets built" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -n fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  fi
  log="$work/run.log"
  echo "fuzz: $t for ${seconds}s (log $log)"
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
    grep -E "^(#[0-9]+\s+DONE|Done)" "$log" | tail -1 || true
  else
    echo "fuzz: $t FAILED; last lines of $log:" >&2
    tail -40 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all clean"
