#!/usr/bin/env bash
# Installs, through apt-get, what a fresh Debian machine needs to build and
# test horlo; skips what is already installed.
set -euo pipefail

# clang-14 with libclang-rt-14-dev builds the fuzz targets (libFuzzer and the
# sanitizer runtimes); llvm-14 brings the symbolizer for sanitizer reports.
packages=(g++ cmake make libgtest-dev libgmock-dev pps-tools tzdata iproute2 util-linux
          ntpsec-ntpdig chrony man-db systemd telnet clang-14 libclang-rt-14-dev llvm-14)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Installing a service package must never start it on this machine: the tests
# run chronyd only inside their own namespaces.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
fi

export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
