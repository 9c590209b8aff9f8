#!/usr/bin/env bash
# Unpacks the Debian packages of the test peers into a directory of the build
# tree (default build/peers/<package>/), without installing them: a peer such
# as chrony conflicts with the machine's own time daemon, others would start a
# service.  Only the libraries a peer links are installed, by package name.
# PACKAGE:INTO unpacks a package into the folder of another one, for data a
# program finds beside itself (chromium-common:chromium).
#   scripts/peers.sh [-d DIR] PACKAGE[:INTO]...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build/peers
if [ "${1:-}" = -d ]; then
  dir=$2
  shift 2
fi
mkdir -p "$dir"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

apt_install() {
  $sudo apt-get install -y --no-install-recommends "$@" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "$@"; }
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# The library packages among a package's dependencies (name only).
library_depends() {
  dpkg-deb -f "$1" Depends Pre-Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/ //g' |
    grep -E '^lib' | sort -u
}

unpack() {
  local pkg=$1 into=${2:-$1} deb
  local dest=$dir/$into marker=$dir/$into/.unpacked
  [ "$into" = "$pkg" ] || marker=$dest/.unpacked-$pkg
  if [ -e "$marker" ]; then
    return 0
  fi
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && { apt-get download "$pkg" 2>/dev/null ||
                   { $sudo apt-get update >/dev/null && apt-get download "$pkg"; }; })
  deb=$(ls "$tmp"/*.deb)
  local libs=()
  for l in $(library_depends "$deb"); do
    installed "$l" || libs+=("$l")
  done
  [ ${#libs[@]} -eq 0 ] || apt_install "${libs[@]}"
  [ "$into" != "$pkg" ] || rm -rf "$dest"
  mkdir -p "$dest"
  dpkg-deb -x "$deb" "$dest"
  rm -rf "$tmp"
  # Every program of the peer must find its libraries on this machine.
  local missing
  missing=$(find "$dest" -type f -perm -u+x \( -path '*/bin/*' -o -path '*/sbin/*' \) \
              -exec sh -c 'ldd "$1" 2>/dev/null | grep "not found" | sed "s|^|$1: |"' _ {} \;)
  if [ -n "$missing" ]; then
    echo "peers.sh: $pkg: libraries not found:" >&2
    echo "$missing" >&2
    exit 1
  fi
  touch "$marker"
}

for p in "$@"; do
  case $p in
    *:*) unpack "${p%%:*}" "${p#*:}" ;;
    *) unpack "$p" ;;
  esac
done
