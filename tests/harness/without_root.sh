#!/bin/sh
# Runs unit-test programs as the unprivileged user 65534 from a working
# directory that user cannot read: a test that needs root, a namespace or
# its working directory without saying so fails here.  Each program runs
# whole, all its tests in one process.  Exits 77 (skipped) where setpriv is
# missing.
# Usage: without_root.sh PROGRAM...
set -u
if [ "$(id -u)" != 0 ]; then
  as_nobody() { "$@"; }   # unprivileged already
elif command -v setpriv >/dev/null 2>&1; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
else
  echo "setpriv (util-linux) is missing: the unit tests were not run without root"
  exit 77
fi
dir=$(mktemp -d) || exit 1
chmod 0700 "$dir"
trap 'cd / && rmdir "$dir"' EXIT
cd "$dir" || exit 1
failed=0
for prog in "$@"; do
  out=$(as_nobody "$prog" 2>&1)
  rc=$?
  if [ "$rc" != 0 ]; then
    echo "$prog, run as user 65534, ended with status $rc:"
    printf '%s\n' "$out" | tail -n 80
    failed=1
  else
    echo "$(basename "$prog"): $(printf '%s\n' "$out" |
      sed -n 's/^\[  \(PASSED\|SKIPPED\) *\] \([0-9]* tests*\).*/\2 \1/p' | tr '\n' ' ')"
  fi
done
exit $failed
