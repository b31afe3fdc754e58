#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the library sources, src/exchange and
# src/compiler, with the compile commands of the debug build, two files at a time; fails on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset debug >/dev/null
# libstdc++ 12's stable_sort calls get_temporary_buffer, which clang marks deprecated in C++23.
run-clang-tidy-19 -p build/debug -quiet -j 2 -extra-arg=-Wno-deprecated-declarations \
    "$PWD/src/(exchange|compiler)/"
