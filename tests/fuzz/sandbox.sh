#!/usr/bin/env bash
# sandbox.sh OUT COMMAND...: runs COMMAND where it can harm nothing.  Called
# by run.sh inside fresh mount and network namespaces (unshare --mount
# --net): loopback is the only network; OUT is the only writable directory;
# /dev holds nothing but null, so no serial line, pulse input or disk can be
# opened; everything else is mounted read-only.
set -euo pipefail
out=$1
shift
mount --make-rprivate /
mount --bind "$out" "$out"
mount -t tmpfs -o size=1m,mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
ln -s /proc/self/fd /dev/fd
while read -r _ _ _ _ mp _; do
  case $mp in
    "$out"|/dev|/dev/*) ;;
    *) mount -o remount,bind,ro "$mp" ;;
  esac
done < /proc/self/mountinfo
ip link set lo up
exec "$@"
