#!/usr/bin/env bash
# Installs the build tools and test libraries that a fresh Debian machine lacks.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/fmt/format.h ] || missing+=(libfmt-dev)
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
# The fuzz and tsan presets: clang-19 with libFuzzer and the sanitizer runtimes, and the symbolizer
# for readable findings.
command -v clang++-19 >/dev/null || missing+=(clang-19)
[ -f /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ] ||
    missing+=(libclang-rt-19-dev)
[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ] || missing+=(llvm-19)
# The lint step (scripts/clang-tidy.sh).
command -v run-clang-tidy-19 >/dev/null || missing+=(clang-tidy-19)
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
command -v flatc >/dev/null || missing+=(flatbuffers-compiler)
[ -f /usr/include/flatbuffers/flatbuffers.h ] || missing+=(libflatbuffers-dev)
command -v pkg-config >/dev/null || missing+=(pkg-config)
# The model front end reads ONNX files with ONNX's protobuf classes.
[ -f /usr/include/onnx/onnx_pb.h ] || missing+=(libonnx-dev)
[ -f /usr/include/google/protobuf/message.h ] || missing+=(libprotobuf-dev)
# The Python module (pybind11 over the libraries, NumPy arrays) and its tests, on Debian's python3.
[ -f /usr/include/pybind11/pybind11.h ] || missing+=(pybind11-dev)
/usr/bin/python3 -c "import os, sysconfig, sys; sys.exit(not os.path.exists(sysconfig.get_path('include') + '/Python.h'))" 2>/dev/null || missing+=(python3-dev)
/usr/bin/python3 -c "import numpy" 2>/dev/null || missing+=(python3-numpy)
/usr/bin/python3 -c "import pytest" 2>/dev/null || missing+=(python3-pytest)
# The headless browser that checks the HTML memory map.
command -v chromium >/dev/null || missing+=(chromium)

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
