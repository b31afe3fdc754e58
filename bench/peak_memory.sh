#!/usr/bin/env bash
# Peak resident memory of each workload, each in a process of its own.
#   bench/peak_memory.sh [build/release/bench/vexa-workload]
set -euo pipefail
driver="${1:-build/release/bench/vexa-workload}"
printf '%-24s %12s\n' workload peak_rss_kib
for name in $("$driver" --list); do
    peak=$( { /usr/bin/time -v "$driver" --workload "$name" >/dev/null; } 2>&1 |
            awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
    printf '%-24s %12s\n' "$name" "$peak"
done
