#!/usr/bin/env bash
# A simulated day (or more) of horlosim with faults on every source:
#   - a DCF77 receiver with bit errors, missing pulses, spikes and jitter;
#   - two 1 PPS reference clocks, each lost for an hour and back;
#   - where horlosim has --m12: three Oncore M12 receivers, one falling
#     silent for ten minutes, one hanging up its line, one with a bad
#     checksum and stray bytes.
# While it runs, its resident memory and open descriptors are read from
# /proc every few milliseconds; the first and last readings and the peak
# are printed with horlosim's summary.  Run by hand, not by CI:
#   bench/soak_day.sh [build-dir] [duration]      (defaults: build, 24h)
# SOAK_M12=no leaves the M12 receivers out (a run without them is faster).
# Exits non-zero when horlosim fails, or when memory or descriptors at the
# end exceed those at the start by more than a small margin.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
duration=${2:-24h}
horlosim=$build/sim/horlosim
[ -x "$horlosim" ] || { echo "no $horlosim: build first" >&2; exit 2; }

work=$(mktemp -d /tmp/soak_day.XXXXXX)
trap 'rm -rf "$work"' EXIT

conf=$work/day.conf
cat > "$conf" <<EOF
dcf77 0 pps device /dev/pps0
ppsclock 1 pps device /dev/pps1
ppsclock 2 pps device /dev/pps2
EOF
opts=(--duration "$duration" --offset 0.5 --freq 20ppm --wander 1ppb --seed 7
      --pps /dev/pps0:dcf77,ber=0.01,drop=0.05,extra=0.02,jitter=0.002
      --pps /dev/pps1:pulse,jitter=1e-6,dropout=0.01,lost=7200,back=10800
      --pps /dev/pps2:pulse,jitter=2e-6,lost=36000,back=39600)
if [ "${SOAK_M12:-yes}" = yes ] && "$horlosim" --help | grep -q -- --m12; then
    for u in 0 1 2; do
        printf 'm12 %d pps device /dev/pps%d\nm12 %d serial %s/m12-%d\n' \
            "$u" $((u + 3)) "$u" "$work" "$u" >> "$conf"
    done
    opts+=(--m12 "$work/m12-0:pps=/dev/pps3,jitter=1e-6,silence=600,silence-at=14400"
           --m12 "$work/m12-1:pps=/dev/pps4,jitter=1e-6,hangup=50000"
           --m12 "$work/m12-2:pps=/dev/pps5,jitter=1e-6,badsum=100,garbage=200,seed=3")
    m12=yes
else
    m12=no
fi

samples=$work/samples
"$horlosim" -f "$conf" "${opts[@]}" > "$work/out" 2> "$work/err" &
pid=$!
start=$(date +%s%N)
# One reading: milliseconds since the start, VmRSS in kB, open descriptors.
# Bash builtins only, so that even a short run gives many readings; one
# taken while the process exits (no descriptors left) does not count.
shopt -s nullglob
while kill -0 "$pid" 2>/dev/null; do
    rss=
    while read -r key value _; do
        [ "$key" = VmRSS: ] && rss=$value
    done < "/proc/$pid/status" 2>/dev/null || true
    fds=(/proc/$pid/fd/*)
    [ -n "$rss" ] && [ ${#fds[@]} -gt 0 ] &&
        echo "$(( ($(date +%s%N) - start) / 1000000 )) $rss ${#fds[@]}" >> "$samples"
done
status=0
wait "$pid" || status=$?

echo "horlosim $duration, M12 receivers: $m12, exit status $status"
echo "options: ${opts[*]}"
grep -E "^(duration|time_to_utc_lock|steps|pll_unlocked_after_lock|final_state|final_source|offset_rms_second_half|m12)" "$work/out" || true
[ -s "$samples" ] || { echo "no readings" >&2; exit 1; }
# Readings once the configuration has run (past the first tenth of the
# run) against the last one.
awk -v n="$(wc -l < "$samples")" '
    NR == 1 { t0 = $1 }
    NR == int(n / 10) + 1 { srss = $2; sfd = $3; st = $1 }
    { if ($2 > peak) peak = $2; if ($3 > fpeak) fpeak = $3; last_t = $1; erss = $2; efd = $3 }
    END {
        printf "readings: %d over %d ms\n", n, last_t - t0
        printf "start (at %d ms): rss %d kB, descriptors %d\n", st, srss, sfd
        printf "end   (at %d ms): rss %d kB, descriptors %d\n", last_t, erss, efd
        printf "peak: rss %d kB, descriptors %d\n", peak, fpeak
        grow = (erss > srss + 256) || (efd > sfd)
        exit grow ? 3 : 0
    }' "$samples" || { echo "memory or descriptors grew" >&2; exit 3; }
[ "$status" -eq 0 ] || { tail -20 "$work/err" >&2; exit 1; }
