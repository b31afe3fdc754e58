#!/usr/bin/env bash
# Checks that every workload of the catalogue still produces the same allocations, exchange words
# and resolved addresses as recorded in bench/fingerprints.txt; with --update, records them anew.
# Any change of what the library produces shows here, whatever the change to its records.
#   bench/fingerprints.sh [--update] [build/release/bench/vexa-workload]
set -euo pipefail
cd "$(dirname "$0")/.."

update=0
if [ "${1:-}" = "--update" ]; then
    update=1
    shift
fi
driver="${1:-build/release/bench/vexa-workload}"
stored=bench/fingerprints.txt

current="$(mktemp)"
trap 'rm -f "$current"' EXIT
"$driver" --list | while read -r name lowers; do
    [ "$lowers" = "lowers" ] || continue
    line=$("$driver" --workload "$name" --fingerprint | grep '^fingerprint ')
    echo "$name ${line#fingerprint }"
done >"$current"

if [ "$update" = 1 ]; then
    cp "$current" "$stored"
    echo "recorded $(wc -l <"$stored") fingerprints in $stored"
    exit 0
fi
if ! diff -u "$stored" "$current"; then
    echo "fingerprints.sh: what the library produces changed (see the lines above)" >&2
    exit 1
fi
echo "fingerprints.sh: $(wc -l <"$stored") workloads produce what they produced before"
