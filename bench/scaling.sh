#!/usr/bin/env bash
# Time per lowered step of the FP32 GEMM workloads (d = 1024, 2048, 4096) and its ratio to d = 1024.
# Every size runs in a process of its own, so that all start from the same heap state: run in one
# process, a small workload can reuse pages a larger one faulted in before it and look cheaper.
# The second table keeps freed memory in the process (glibc tunables), so every iteration after
# the first reuses faulted-in pages: the growth then shows the lowering's own work, not the
# kernel's page faults.
#   bench/scaling.sh [build/release/bench/vexa-bench]
set -euo pipefail
bench="${1:-build/release/bench/vexa-bench}"

# Median time per lowered step of one workload, in nanoseconds.
per_step_ns() {
    "$bench" --benchmark_filter="^lower/$1\$" --benchmark_min_time="$2" \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"per_step\"") column = i }
                 /_median"/ { printf "%.0f\n", $column * 1e9 }'
}

table() {
    local min_time=$1 base=""
    printf '%-10s %14s %10s\n' workload per_step_ns ratio
    for d in 1024 2048 4096; do
        local ns
        ns=$(per_step_ns "gemm_$d" "$min_time")
        base=${base:-$ns}
        printf '%-10s %14s %10s\n' "gemm_$d" "$ns" "$(awk -v a="$ns" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
    done
}

echo "fresh process per size, default allocator settings"
table 0.05
echo
echo "freed memory kept in the process"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.top_pad=268435456 table 1
