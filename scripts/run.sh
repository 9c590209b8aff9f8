#!/usr/bin/env bash
# The demonstration on a fresh Debian machine: sets up the packages, builds
# horlo (their output goes to build/demo.log, one line a stage on the
# screen) and runs scripts/demo-gps.sh: a simulated GPS receiver drives
# horlod in dry run until it locks and serves time.  Ctrl-C ends it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/build"
log=$top/build/demo.log
: >"$log"

stage() {
  local what=$1
  shift
  printf '%s ...' "$what"
  if "$@" >>"$log" 2>&1; then
    printf ' done\n'
  else
    printf ' failed; the end of %s:\n' "$log"
    tail -n 20 "$log"
    exit 1
  fi
}

echo "Output of the set-up and the build: $log"
stage "Setting up the Debian packages" "$top/scripts/setup.sh"
stage "Building horlo" "$top/scripts/build.sh" "$top/build"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
exec $sudo "$top/scripts/demo-gps.sh"
