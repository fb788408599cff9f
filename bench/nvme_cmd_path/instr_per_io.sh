#!/usr/bin/env bash
# Instructions per IO of the command path where the CPU's counters cannot be read: valgrind counts the
# instructions of two runs of each case with different IO counts, and the difference is divided by the IOs.
set -euo pipefail
bin=${1:-build/bin/bench_nvme_cmd_path}
small=20000
large=60000
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$1" "$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
names=("read, poll group (progress_io)" "write, poll group (progress_io)" "read, single poller (all_io)"
       "flush, poll group (progress_io)")
printf '%-34s %14s\n' path instr/IO
for i in 0 1 2 3; do
    a=$(count $small $i)
    b=$(count $large $i)
    awk -v n="${names[$i]}" -v a="$a" -v b="$b" -v d=$((large - small)) 'BEGIN { printf "%-34s %14.1f\n", n, (b - a) / d }'
done
