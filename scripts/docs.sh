#!/usr/bin/env bash
# The examples of program output in README.md and the manual pages, made by
# running the programs.  A generated block sits between two markers:
#   README.md:   <!-- generated: NAME -->  ...  <!-- end generated -->
#   man pages:   .\" generated: NAME      ...  .\" end generated
# NAME is one of the generators below.  Without options the blocks are
# rewritten in place; with --check nothing is written and the script fails,
# showing the difference, when a block is not what a fresh run gives.
#   scripts/docs.sh [--check] [BUILD-DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
build=${1:-$top/build}
for prog in horlod tools/horlo sim/horlosim; do
  [ -x "$build/$prog" ] || { echo "$build/$prog is missing: run ./scripts/build.sh" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The answer of horlod to one command, as at its console: "0> COMMAND",
# then the answer.  The daemon only checks (-t): it touches no clock and no
# status file of a daemon that runs.
console() {
  local line
  for line in "$@"; do
    printf '%s\n' "$line" >"$work/cmd.conf"
    printf '0> %s\n' "$line"
    "$build/horlod" -D -t -f "$work/cmd.conf" 2>&1 >/dev/null |
      sed -E -e '/^(SHMEM tag |Could not open .* led|Closing fd |setting TZ )/d' \
        -e "s|^$work/cmd.conf:1: ||" || true
  done
}

gen_help_listing() { console help; }
gen_command_examples() { console "help ntpv4 0 server" "m12 0 ?" "help file" "foo"; }
gen_msg_debug() { console "show msg debug"; }
# A configuration with a typo, checked as /etc/horlo.conf would be.
gen_config_failure() {
  printf 'telnet\nmsg enable debug source\nntpv4x 0 server 192.0.2.1\n' >"$work/horlo.conf"
  printf '$ sudo horlod -t -f /etc/horlo.conf; echo $?\n'
  "$build/horlod" -D -t -f "$work/horlo.conf" 2>&1 >/dev/null |
    sed -E -e '/^(SHMEM tag |Could not open .* led|Closing fd )/d' -e "s|$work/|/etc/|" || true
  "$build/horlod" -D -t -f "$work/horlo.conf" >/dev/null 2>&1 && echo 0 || echo $?
}
gen_horlod_usage() { "$build/horlod" -h | sed "s|$build/horlod|horlod|"; }
gen_horlo_usage() { "$build/tools/horlo" -h; }
# The DCF77 box of examples/dcf77.conf in simulated time (deterministic).
gen_dcf77_summary() {
  "$build/sim/horlosim" -f "$top/examples/dcf77.conf" --pps /dev/pps0:dcf77 \
    --offset 2 --freq 20ppm --duration 2h --seed 1 2>/dev/null |
    grep -E '^(duration|time_to_utc_lock|offset_rms_second_half|steps|final_state|final_source):'
}

# Markdown: the block is indented code.  Roff: every line literal.
format_md() { sed 's/^/    /; s/^    $//'; }
format_roff() { sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/'; }

# Rewrites the generated blocks of one file into $work/out.
regenerate() {
  local file=$1 kind=$2 begin end
  if [ "$kind" = md ]; then
    begin='^<!-- generated: ([a-z0-9-]+) -->$'
    end='^<!-- end generated -->$'
  else
    begin='^\.\\" generated: ([a-z0-9-]+)$'
    end='^\.\\" end generated$'
  fi
  : >"$work/out"
  local inside=0 name line
  while IFS= read -r line || [ -n "$line" ]; do
    if [ $inside = 0 ]; then
      printf '%s\n' "$line" >>"$work/out"
      if [[ $line =~ $begin ]]; then
        name=${BASH_REMATCH[1]//-/_}
        if ! declare -F "gen_$name" >/dev/null; then
          echo "$file: no generator \"${BASH_REMATCH[1]}\"" >&2
          exit 1
        fi
        inside=1
        [ "$kind" = md ] && printf '\n' >>"$work/out"
        "gen_$name" | "format_$kind" >>"$work/out"
        [ "$kind" = md ] && printf '\n' >>"$work/out"
      fi
    elif [[ $line =~ $end ]]; then
      printf '%s\n' "$line" >>"$work/out"
      inside=0
    fi
  done <"$file"
  if [ $inside = 1 ]; then
    echo "$file: a generated block without its end marker" >&2
    exit 1
  fi
}

status=0
for file in "$top/README.md" "$top"/man/*.[158]; do
  grep -q 'generated: ' "$file" || continue
  case $file in *.md) kind=md ;; *) kind=roff ;; esac
  regenerate "$file" "$kind"
  if cmp -s "$file" "$work/out"; then
    continue
  fi
  if [ $check = 1 ]; then
    echo "${file#"$top"/} is out of date (scripts/docs.sh rewrites it):" >&2
    diff -u "$file" "$work/out" >&2 || true
    status=1
  else
    cp "$work/out" "$file"
    echo "rewrote ${file#"$top"/}"
  fi
done
exit $status
