#!/usr/bin/env bash
# Opens an HTML memory map in headless Chromium at one tile and phase and checks that the page
# rendered both views with no console message. Exits 77 (skipped) when Chromium is absent.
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
grep -q "<h2>tile $tile at phase $phase</h2>" "$dom" || fail "the tile map was not shown"
grep -q '<td>0x' "$dom" || fail "the tile map lists no allocation"
if grep -q 'CONSOLE' "$log"; then
    fail "the page wrote to the console"
fi
echo "rendered with no console message"
