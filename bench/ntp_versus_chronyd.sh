#!/usr/bin/env bash
# Side by side on one machine: a locked `horlod -D`, `chronyd -x`
# (noclientlog, no rate limit) and the stateless responder bench/ntp_responder
# (the ceiling) answer the same NTP load, one after the other, round after
# round, inside network and mount namespaces of this script's own.
# horlod locks to a reference chronyd in a peer namespace across a veth pair;
# neither daemon touches the clock.  Run as root after ./scripts/build.sh:
#
#   bench/ntp_versus_chronyd.sh [build-dir] [rounds] [seconds-per-case]
#
# SERVER_CPU and LOAD_CPU pin the daemon and the load generator (2 and 3);
# PERF=1 records profiles into <build-dir>/perf.horlod.data and perf.chronyd.data.
#
# Cases: light load (one client, one request at a time), 64 clients with a
# window of 64 requests, and 10000 distinct clients with the same window.
# Prints every run, then per case the median over the rounds of each
# server's rate, internal delay, the offset its clients see (each from the
# kernel's transmit stamp of a request and its receive stamp of the answer,
# so the error of the server's own stamps) and its CPU time per answer, and
# the ratios of horlod to chronyd and to the responder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
secs=${3:-5}
server_cpu=${SERVER_CPU:-2}
load_cpu=${LOAD_CPU:-3}
# On a busy machine RT_PRIO=N runs both under SCHED_FIFO priority N.
rt=()
[ -n "${RT_PRIO:-}" ] && rt=(chrt -f "$RT_PRIO")

if [ "${NTPBENCH_INSIDE:-}" != 1 ]; then
  exec unshare --mount --net env NTPBENCH_INSIDE=1 "$0" "$build" "$rounds" "$secs"
fi

# chronyd as scripts/peers.sh unpacked it, else the machine's own.
chronyd=$top/build/peers/chrony/usr/sbin/chronyd
[ -x "$chronyd" ] || chronyd=$(command -v chronyd) ||
  { echo "no chronyd: run scripts/peers.sh chrony" >&2; exit 1; }

mount -t tmpfs tmpfs /tmp
ip link set lo up
work=/tmp/ntpbench
mkdir -p "$work"
chmod 777 "$work"
load="$build/bench/ntp_load"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# The reference server horlod locks to.
unshare --net sleep 100000 &
holder=$!
pids+=("$holder")
sleep 0.2
ip link add b-own type veth peer name b-peer netns "$holder"
ip addr add 192.0.2.1/24 dev b-own
ip link set b-own up
inpeer() { nsenter --net="/proc/$holder/ns/net" -- "$@"; }
inpeer ip link set lo up
inpeer ip addr add 192.0.2.2/24 dev b-peer
inpeer ip link set b-peer up
chrony_conf() { # file pidfile extra...
  local f=$1 pid=$2; shift 2
  { echo "local stratum 3"; echo "allow"; echo "cmdport 0"; echo "bindcmdaddress /"
    echo "pidfile $pid"; for l in "$@"; do echo "$l"; done; } > "$f"
}
chrony_conf "$work/ref.conf" "$work/ref.pid"
nsenter --net="/proc/$holder/ns/net" -- "$chronyd" -x -d -u root -f "$work/ref.conf" > "$work/ref.log" 2>&1 &
pids+=("$!")

chrony_conf "$work/test.conf" "$work/test.pid" noclientlog
echo "ntpv4 0 server 192.0.2.2 poll 1" > "$work/horlod.conf"

# Waits until something answers on 127.0.0.1:123.
answering() {
  for _ in $(seq 300); do
    if "$load" --clients 1 --window 1 --seconds 0.1 | grep -qv ' answered 0 '; then return 0; fi
    sleep 0.1
  done
  echo "no NTP service on 127.0.0.1" >&2
  for f in "$work"/*.log; do echo "== $f"; tail -n 20 "$f"; done >&2
  return 1
}

# The server's CPU time so far, ns.
cpu_ns() { cut -d' ' -f1 "/proc/$server_pid/schedstat"; }

run_cases() {
  for c in "1 1" "64 64" "10000 64"; do
    set -- $c
    before=$(cpu_ns)
    out=$("${rt[@]}" taskset -c "$load_cpu" "$load" --clients "$1" --window "$2" --seconds "$secs")
    after=$(cpu_ns)
    answered=$(echo "$out" | awk '{ print $8 }')
    cpu=$(awk -v a="$answered" -v d="$((after - before))" 'BEGIN { printf "%.2f", (a > 0 ? d / 1000 / a : 0) }')
    echo "$daemon $out cpu $cpu us/reply" | tee -a "$work/results"
  done
}

profiled_cases() { # pid
  server_pid=$1
  if [ -n "${PERF:-}" ]; then
    perf record -q -F 2000 -g -p "$1" -o "$build/perf.$daemon.data" &
    perf_pid=$!
  fi
  run_cases
  if [ -n "${PERF:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
}

: > "$work/results"
for round in $(seq "$rounds"); do
  echo "round $round"
  daemon=horlod
  "${rt[@]}" taskset -c "$server_cpu" "$build/horlod" -D -d -f "$work/horlod.conf" < /dev/null > "$work/horlod.log" 2>&1 &
  hp=$!
  pids+=("$hp")
  answering   # horlod answers only once it is locked
  profiled_cases "$hp"
  kill "$hp"; wait "$hp" 2>/dev/null || true

  daemon=chronyd
  "${rt[@]}" taskset -c "$server_cpu" "$chronyd" -x -d -u root -f "$work/test.conf" > "$work/test.log" 2>&1 &
  cp=$!
  pids+=("$cp")
  answering
  profiled_cases "$cp"
  kill "$cp"; wait "$cp" 2>/dev/null || true
  rm -f "$work/test.pid"

  daemon=responder
  "${rt[@]}" taskset -c "$server_cpu" "$build/bench/ntp_responder" &
  rp=$!
  pids+=("$rp")
  answering
  profiled_cases "$rp"
  kill "$rp"; wait "$rp" 2>/dev/null || true
done

echo
echo "medians over $rounds rounds of $secs s (server on CPU $server_cpu, load on CPU $load_cpu):"
awk '
  # Fields by name: "rate R/s", "delay median M", "offset median O", "cpu C".
  { d=$1; c=$3
    for (i = 2; i < NF; i++) {
      if ($i == "rate") rate[d,c]=rate[d,c] " " $(i+1)+0
      else if ($i == "lost") lost[d,c]=lost[d,c] " " $(i+1)
      else if ($i == "delay") delay[d,c]=delay[d,c] " " $(i+2)
      else if ($i == "offset") off[d,c]=off[d,c] " " $(i+2)
      else if ($i == "cpu") cpu[d,c]=cpu[d,c] " " $(i+1)
    }
    cases[c]=1 }
  function median(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    for (c in cases) {
      printf "clients %s\n", c
      for (k = 1; k <= 3; k++) {
        d = k == 1 ? "horlod" : k == 2 ? "chronyd" : "responder"
        printf "  %-9s %8.0f req/s delay %7.2f us offset %7.2f us cpu %5.2f us/reply lost %s\n", d,
          median(rate[d, c]), median(delay[d, c]), median(off[d, c]), median(cpu[d, c]), lost[d, c]
      }
      printf "  horlod/chronyd rate %.2f, horlod/responder cpu per reply %.2f\n",
        median(rate["horlod", c]) / median(rate["chronyd", c]), median(cpu["horlod", c]) / median(cpu["responder", c])
    }
  }' "$work/results"
