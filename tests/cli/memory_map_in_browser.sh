#!/usr/bin/env bash
# Opens an HTML memory map in headless Chromium at one tile and phase and checks that the page
# rendered the heat map's legend and read-out and the tile's map, with no console message. The
# page's script checks that the tile's map holds the bytes its heat-map cell shows, and does not
# finish rendering otherwise. On an aggregated page the map shown is the busiest tile and phase of
# the cell holding the one asked for, and the page says so. The map's rows name their tensors.
# Exits 77 (skipped) when Chromium is
# absent.
#   memory_map_in_browser.sh PAGE.html TILE PHASE
set -uo pipefail

page=$1 tile=$2 phase=$3
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
    echo "chromium is not installed; skipping the browser check"
    exit 77
fi
profile=$(mktemp -d) dom=$(mktemp) log=$(mktemp)
trap 'rm -rf "$profile" "$dom" "$log"' EXIT

timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$profile" --enable-logging=stderr --v=0 --virtual-time-budget=10000 \
    --dump-dom "file://$(realpath "$page")#tile=$tile&phase=$phase" >"$dom" 2>"$log"
status=$?

fail() {
    echo "FAILED: $*"
    echo "-- chromium exit status $status; its log:"; cat "$log"
    echo "-- rendered page (first 2000 bytes):"; head -c 2000 "$dom"; echo
    exit 1
}

[ "$status" -eq 0 ] || fail "chromium did not finish"
grep -q 'id="status">rendered<' "$dom" || fail "the page's script did not finish rendering"
grep -q '% = [0-9,]* bytes' "$dom" || fail "the legend was not drawn"
grep -q 'id="readout">Point at a cell' "$dom" || fail "the read-out was not set up"
if grep -q '<b>Aggregated</b>' "$dom"; then
    grep -q "holds the exact map of each cell's busiest tile and phase only. Tile $tile at phase $phase lies in the cell" "$dom" ||
        grep -q "<h2>tile $tile at phase $phase</h2>" "$dom" || fail "the aggregated page did not say which map it shows"
    grep -Eq "<h2>tile [0-9]+ at phase [0-9]+</h2>" "$dom" || fail "the tile map was not shown"
else
    grep -q "<h2>tile $tile at phase $phase</h2>" "$dom" || fail "the tile map was not shown"
fi
grep -q '<td>0x' "$dom" || fail "the tile map lists no allocation"
grep -q 'id="detail-summary">[0-9]* allocations in use' "$dom" || fail "the tile map has no summary"
grep -Eq '<td>t[0-9]+ [a-z]' "$dom" || fail "the tile map does not name its tensors"
if grep -Eq '<td>t[0-9]+ [^<]*#' "$dom"; then
    fail "a tensor name kept a number's placeholder"
fi
if grep -q 'CONSOLE' "$log"; then
    fail "the page wrote to the console"
fi
echo "rendered with no console message"
