#!/usr/bin/env bash
# Builds the `fuzz` preset (clang-19, libFuzzer, address and undefined sanitizers) and runs each
# harness for SECONDS (default 180) in a single process, then prints per harness the executions,
# the coverage reached and the findings. Exits non-zero on any finding.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]        # all harnesses when none is named
#
# Each harness starts from its checked-in seeds and regression inputs (fuzz/corpus/<harness>,
# fuzz/regressions/<harness>) and grows a working corpus in build/fuzz/campaign/<harness>, which
# later runs reuse. Inputs that crash or break an invariant land in build/fuzz/findings/<harness>/;
# keep each one as a regression input once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-180}"
[ $# -gt 0 ] && shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(encoder allocator graph schedule planners reference)
case "$seconds" in
    '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

targets=()
for harness in "${harnesses[@]}"; do
    [ -d "fuzz/corpus/$harness" ] || { echo "fuzz.sh: unknown harness '$harness'" >&2; exit 2; }
    targets+=("vexa-fuzz-$harness")
done

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2 --target "${targets[@]}"

failed=0
for harness in "${harnesses[@]}"; do
    work="build/fuzz/campaign/$harness"
    findings="build/fuzz/findings/$harness"
    log="build/fuzz/campaign/$harness.log"
    mkdir -p "$work" "$findings"
    inputs=("fuzz/corpus/$harness")
    [ -d "fuzz/regressions/$harness" ] && inputs+=("fuzz/regressions/$harness")
    options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096
             -print_final_stats=1 -artifact_prefix="$findings/")
    [ -f "fuzz/dictionaries/$harness.dict" ] && options+=(-dict="fuzz/dictionaries/$harness.dict")

    status=0
    "build/fuzz/fuzz/vexa-fuzz-$harness" "${options[@]}" "$work" "${inputs[@]}" >"$log" 2>&1 ||
        status=$?

    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)
    found=$(find "$findings" -type f | wc -l)
    echo "$harness: ${executions:-0} executions in ${seconds}s, ${coverage:-no coverage} (edges, features), $(find "$work" -type f | wc -l) corpus inputs, $found findings, exit $status"
    if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
        failed=1
        grep -E 'vexa fuzz finding|ERROR|runtime error|SUMMARY' "$log" | head -n 20 || true
        echo "  log: $log; inputs: $findings/"
    fi
done
exit "$failed"
