#!/usr/bin/env bash
# Determinism check: lowers the reference workloads (the encoder layer compiled on the generic
# path, a 512 x 512 x 512 FP32 blocked GEMM, an attention block) in RUNS separate processes of the
# release build (default 20) and once in the debug build, and fails unless every process of every
# build prints the same hash of the lowered programs.
#
#   scripts/determinism.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-20}"
case "$runs" in
    '' | *[!0-9]* | 0) echo "determinism.sh: RUNS must be a positive whole number" >&2; exit 2 ;;
esac

for preset in release debug; do
    cmake --preset "$preset" >/dev/null
    cmake --build "build/$preset" -j2 --target vexa-lowered-hash
done

failed=0
for workload in encoder gemm512 attention; do
    hashes=()
    for _ in $(seq "$runs"); do
        hashes+=("$(build/release/tests/vexa-lowered-hash "$workload")")
    done
    hashes+=("$(build/debug/tests/vexa-lowered-hash "$workload")")
    distinct=$(printf '%s\n' "${hashes[@]}" | sort -u)
    if [ "$(printf '%s\n' "$distinct" | wc -l)" -ne 1 ]; then
        failed=1
        echo "$workload: NOT deterministic over $runs release processes and one debug process:"
        printf '%s\n' "$distinct" | sed 's/^/  /'
    else
        echo "$workload: $runs release processes and one debug process agree: $distinct"
    fi
done
exit "$failed"
