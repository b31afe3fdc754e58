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

# Median and minimum time per lowered step of one workload over nine repetitions, in
# nanoseconds. On a shared machine other tenants slow single repetitions down by up to half; the
# minimum is the repetition least disturbed.
per_step_ns() {
    "$bench" --benchmark_filter="^lower/$1\$" --benchmark_min_time="$2" \
        --benchmark_repetitions=9 --benchmark_format=csv 2>/dev/null |
        awk -F, -v run="\"lower/$1\"" -v median_row="\"lower/$1_median\"" '
            NR == 1 { for (i = 1; i <= NF; i++) if ($i == "\"per_step\"") column = i; next }
            $1 == median_row { median = $column }
            $1 == run && (min == "" || $column + 0 < min + 0) { min = $column }
            END { printf "%.0f %.0f\n", median * 1e9, min * 1e9 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

table() {
    local min_time=$1 base_median="" base_min=""
    printf '%-10s %10s %7s %10s %7s\n' workload median_ns ratio min_ns ratio
    for d in 1024 2048 4096; do
        local median min
        read -r median min < <(per_step_ns "gemm_$d" "$min_time")
        base_median=${base_median:-$median}
        base_min=${base_min:-$min}
        printf '%-10s %10s %7s %10s %7s\n' "gemm_$d" "$median" "$(ratio "$median" "$base_median")" \
            "$min" "$(ratio "$min" "$base_min")"
    done
}

echo "fresh process per size, default allocator settings"
table 0.05
echo
echo "freed memory kept in the process"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.top_pad=268435456 table 1
