#!/usr/bin/env bash
# Configures and builds horlo into a build directory (default: build).
# HORLO_SANITIZE=1 builds with AddressSanitizer and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
san=OFF
[ "${HORLO_SANITIZE:-0}" = 1 ] && san=ON
cmake -S "$top" -B "$dir" -DHORLO_SANITIZE=$san >/dev/null
cmake --build "$dir" -j "$(nproc)"
