#!/usr/bin/env bash
# Installs, through apt-get, what building horlo and running its demonstration
# need on a fresh Debian machine; skips what is already installed.  It
# changes no service and writes no policy: none of these packages is a
# daemon.  The tests need more: scripts/setup-tests.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(g++ cmake make libgtest-dev libgmock-dev pps-tools tzdata iproute2 util-linux
          ntpsec-ntpdig)
"$top/scripts/apt-install.sh" "${packages[@]}"
