#!/usr/bin/env bash
# Sets up, builds and starts horlod in the foreground, in dry-run (-D: the
# machine's clock is never touched), reading the example configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
exec "$top/build/horlod" -d -D -f "${1:-$top/examples/horlo.conf}"
