#!/usr/bin/env bash
# The DCF77 box of examples/dcf77.conf in simulated time: two hours of a
# clean DCF77 signal discipline a clock that starts 2 s ahead and 20 ppm
# fast.  Builds first if needed (output in build/demo-dcf77.log), prints
# the simulator's summary and where the plot of the run is
# (build/demo-dcf77.svg).  Needs no hardware and no root; the machine's
# clock is never touched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${HORLO_BUILD:-$top/build}
mkdir -p "$build"
log=$build/demo-dcf77.log
: >"$log"

if [ ! -x "$build/sim/horlosim" ]; then
  printf 'Building horlo (log: %s) ...' "$log"
  if ! "$top/scripts/build.sh" "$build" >>"$log" 2>&1; then
    printf ' failed:\n'
    tail -n 20 "$log"
    exit 1
  fi
  printf ' done\n'
fi

plot=$build/demo-dcf77.svg
args=(-f "$top/examples/dcf77.conf" --pps /dev/pps0:dcf77
      --offset 2 --freq 20ppm --duration 2h --seed 1 --plot "$plot")
printf 'horlosim %s\n' "${args[*]}"
printf 'A DCF77 receiver on /dev/pps0, 2 h of simulated time (diagnostics: %s):\n\n' "$log"
"$build/sim/horlosim" "${args[@]}" 2>>"$log"
printf '\nPlot of the run: %s (open it in a browser)\n' "$plot"
