#!/usr/bin/env bash
# Runs one command of the vexa tool and checks what it did:
#   expect.sh STATUS STDOUT_REGEX STDERR_REGEX COMMAND [ARGUMENTS...]
# The exit status must equal STATUS; standard output and standard error must each match their
# extended regular expression (an empty one matches anything; one starting with "!" must match no
# line, so "!^" asks for no output at all). A failing command must say why on exactly one line of
# standard error.
set -uo pipefail

expected_status=$1 stdout_pattern=$2 stderr_pattern=$3
shift 3
stdout_file=$(mktemp) stderr_file=$(mktemp)
trap 'rm -f "$stdout_file" "$stderr_file"' EXIT

"$@" >"$stdout_file" 2>"$stderr_file"
status=$?

fail() {
    echo "FAILED: $*"
    echo "-- exit status $status"
    echo "-- standard output (first 40 lines):"; head -n 40 "$stdout_file"
    echo "-- standard error:"; cat "$stderr_file"
    exit 1
}

[ "$status" -eq "$expected_status" ] || fail "exit status $status, expected $expected_status"
# check NAME PATTERN FILE
check() {
    case "$2" in
    "") ;;
    !*) ! grep -Eq -- "${2#!}" "$3" || fail "$1 matches /${2#!}/" ;;
    *) grep -Eq -- "$2" "$3" || fail "$1 does not match /$2/" ;;
    esac
}
check "standard output" "$stdout_pattern" "$stdout_file"
check "standard error" "$stderr_pattern" "$stderr_file"
if [ "$expected_status" -ne 0 ]; then
    lines=$(wc -l <"$stderr_file")
    [ "$lines" -eq 1 ] || fail "standard error has $lines lines, expected one"
fi
exit 0
