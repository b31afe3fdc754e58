#!/usr/bin/env bash
# Peak resident memory of each workload, planned and then planned and lowered, each run in a
# process of its own.
#   bench/peak_memory.sh [build/release/bench/vexa-workload]
set -euo pipefail
driver="${1:-build/release/bench/vexa-workload}"

peak_kib() {
    { /usr/bin/time -v "$@" >/dev/null; } 2>&1 |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}

printf '%-22s %16s %18s\n' workload plan_peak_kib plan+lower_peak_kib
"$driver" --list | while read -r name lowers; do
    planned=$(peak_kib "$driver" --workload "$name")
    lowered="-"
    if [ "$lowers" = "lowers" ]; then
        lowered=$(peak_kib "$driver" --workload "$name" --lower)
    fi
    printf '%-22s %16s %18s\n' "$name" "$planned" "$lowered"
done
