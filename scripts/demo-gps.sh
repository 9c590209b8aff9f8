#!/usr/bin/env bash
# The GPS demonstration, on a built tree: m12sim behaves as an Oncore M12
# receiver on a pseudo-terminal and drives horlod in the foreground, in dry
# run (-D: the machine's clock is never touched).  Once the clock state is
# <utc_lock>, an NTP client asks the daemon for the time and the console
# shows the sources.  Ctrl-C ends it and leaves no process behind.
# Needs root; no hardware.  Everything runs in private mount and network
# namespaces: only the loopback interface, so the demonstration answers
# nobody on the network and meets no NTP server of this machine on port
# 123; a /tmp of its own, so nothing lands in the machine's.  What it
# writes (configuration, status file, logs) stays in build/demo-gps/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${HORLO_BUILD:-$top/build}
lock_wait=${HORLO_DEMO_LOCK_WAIT:-180}   # seconds to wait for <utc_lock>

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "The daemon serves NTP and its console on port 123: run this as root (sudo $0)." >&2
  exit 1
fi
for prog in horlod sim/m12sim tools/shmview tools/horlo; do
  [ -x "$build/$prog" ] || { echo "$build/$prog is missing: run ./scripts/build.sh" >&2; exit 1; }
done
if [ "${1:-}" != --in-namespace ]; then
  exec unshare --net --mount --propagation private -- "$0" --in-namespace
fi
ip link set lo up
# A fresh /tmp; a tree that is itself below /tmp (a checkout there) stays
# reachable: it is bound into the new /tmp before that replaces the old.
stage=$(mktemp -d "$build/.demo-tmp.XXXXXX")
mount -t tmpfs -o mode=1777 horlo-demo "$stage"
for d in "$top" "$build"; do
  case "$d/" in
    /tmp/*)
      mkdir -p "$stage/${d#/tmp/}"
      mount --bind "$d" "$stage/${d#/tmp/}"
      ;;
  esac
done
mount --move "$stage" /tmp
rmdir "$stage"

# The configuration, the pulse file and both outputs of the daemon, kept
# for a look afterwards and replaced by the next run.
work=${HORLO_DEMO_DIR:-$build/demo-gps}
mkdir -p "$work"
rm -f "$work"/{horlo.conf,pps,stderr,horlod.log,horlod.err,m12sim.out,horlo.shmem}
status=$work/horlo.shmem
pids=()   # stopped at the end
cleanup() {
  trap - EXIT INT TERM HUP
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait
}
trap cleanup EXIT
trap 'echo; say "Stopped."; exit 0' INT TERM HUP

# The receiver: its serial side on a pseudo-terminal, its 1 PPS output as
# pulse lines in a file that the daemon replays.
"$build/sim/m12sim" pps="$work/pps" >"$work/m12sim.out" 2>&1 &
pids+=($!)
tty=""
for _ in $(seq 50); do
  tty=$(grep -m 1 '^/dev/' "$work/m12sim.out" || true)
  [ -n "$tty" ] && break
  sleep 0.1
done
[ -n "$tty" ] || { echo "m12sim did not start:" >&2; cat "$work/m12sim.out" >&2; exit 1; }

cat >"$work/horlo.conf" <<EOF
telnet
m12 0 serial $tty
m12 0 pps simulate $work/pps
ntpv4 0 server 127.0.0.1 poll 1 votes 0
msg enable debug m12 msg
msg enable debug source
EOF

say "m12sim: a simulated Oncore M12 on $tty"
say "horlod -d -D -f $work/horlo.conf -S $status (dry run: the clock is not touched)"
say "Receiver states, then the clock state; Ctrl-C ends the demo."

# The narrator: once the clock is locked, ask the daemon as an NTP client
# would, show the sources through the console and the status file.
narrate() {
  # Waits run in the background, so that stopping the narrator stops them.
  trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' TERM INT
  for _ in $(seq "$lock_wait"); do
    grep -q '<utc_lock>' "$work/horlod.log" 2>/dev/null && break
    sleep 1 & wait $!
  done
  if ! grep -q '<utc_lock>' "$work/horlod.log"; then
    say "No <utc_lock> within $lock_wait s; the full log is $work/horlod.log"
    return
  fi
  sleep 2 & wait $!
  say "ntpdig 127.0.0.1 (an NTP client; s1 = stratum 1):"
  ntpdig -t 2 127.0.0.1 2>&1 || true
  say "horlo show clock (the console client; the console is on 127.0.0.1 port 123):"
  "$build/tools/horlo" show clock || true
  say "horlo source table:"
  "$build/tools/horlo" source table || true
  say "shmview $status (every source; the daemon polls itself as an NTP server):"
  "$build/tools/shmview" "$status" || true
  say "Your own console session, from another terminal (the demo's network is private):"
  echo "    sudo nsenter --net=/proc/$$/ns/net $build/tools/horlo"
  say "Then try 'help', 'source', 'show clock', 'show ntpv4 0', 'close'."
  say "Or type commands here. Ctrl-C ends the demo."
  # shmview prints the statistics of 256-s windows, which fill in as the
  # source runs: by then two of them.
  sleep 540 & wait $!
  say "shmview $status, nine minutes later:"
  "$build/tools/shmview" "$status" || true
}
narrate &
pids+=($!)

# The daemon in the foreground, reading commands from this terminal.  Both
# of its outputs go whole to files in the work directory; the screen gets
# the receiver states and clock states of its log, and the answers to
# commands without the prompts and the start-up chatter (status-file
# chunks, LEDs this machine does not have, lookups in debug mode).
quiet='^(SHMEM tag |Could not open .* led|Resolved\(|Canononical |flag |Closing fd )'
mkfifo "$work/stderr"
# Ends by itself when the daemon closes its standard error.
tee "$work/horlod.err" <"$work/stderr" |
  sed -u -E -e ':a' -e 's/^[0-9]+> //' -e 'ta' -e "/$quiet/d" -e '/^$/d' >&2 &
"$build/horlod" -d -D -f "$work/horlo.conf" -S "$status" 2>"$work/stderr" |
  tee "$work/horlod.log" | grep --line-buffered -o -E '(M12: |Clock state ).*' || true
