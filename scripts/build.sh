#!/usr/bin/env bash
# Configures and builds horlo into a build directory (default: build); more
# arguments name the targets to build (default: all).
#   HORLO_SANITIZE=1  AddressSanitizer and UBSan
#   HORLO_TSAN=1      ThreadSanitizer
#   HORLO_FUZZ=1      the fuzz targets, with clang (libFuzzer, ASan, UBSan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
[ $# -gt 0 ] && shift
onoff() { [ "${1:-0}" = 1 ] && echo ON || echo OFF; }
fuzz=$(onoff "${HORLO_FUZZ:-0}")
if [ "$fuzz" = ON ] && [ ! -e "$dir/CMakeCache.txt" ]; then
  export CC=clang-14 CXX=clang++-14
fi
cmake -S "$top" -B "$dir" -DHORLO_SANITIZE="$(onoff "${HORLO_SANITIZE:-0}")" \
  -DHORLO_TSAN="$(onoff "${HORLO_TSAN:-0}")" -DHORLO_FUZZ="$fuzz" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
