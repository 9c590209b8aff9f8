#!/usr/bin/env bash
# Installs what the tests need beyond the build: the fuzz and sanitizer
# toolchain (clang-14 with libclang-rt-14-dev for libFuzzer and the sanitizer
# runtimes, llvm-14 for the symbolizer), telnet and the manual and unit
# checkers; and unpacks the test peers (chronyd, gpsd, prometheus with promtool,
# headless chromium with its data files) into
# build/peers/ without installing them, so the machine's own time daemon
# stays as it is and no service of theirs is started or enabled.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/apt-install.sh" telnet man-db systemd clang-14 libclang-rt-14-dev llvm-14 libpng-dev
"$top/scripts/peers.sh" chrony gpsd prometheus chromium chromium-common:chromium
