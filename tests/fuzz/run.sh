#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (HORLO_FUZZ=1 scripts/build.sh DIR
# fuzzers) for a fixed time, each in its own sandbox (sandbox.sh), starting
# from its seed corpus in corpus/<name>/ with its dictionary <name>.dict.
# Fails when any target crashes, leaks, hangs, runs out of memory or makes
# a sanitizer report.
#
#   run.sh BUILD_DIR                    every target
#   run.sh BUILD_DIR NAME...            the named targets (command, ppsfile, ...)
#   run.sh --repro BUILD_DIR NAME FILE  one input, e.g. a crash artifact
#
# HORLO_FUZZ_JOBS (default: half the cores, at least 1) is how many run at
# once.  Each target runs HORLO_FUZZ_SECONDS (default 60), but never so long
# that all of them together would take more than HORLO_FUZZ_TOTAL seconds
# (default 480) of wall time.  Findings and logs are kept in
# BUILD_DIR/fuzz-out/NAME/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Per input: more than 10 s is a hang.  The whole run of a target gets its
# time plus a margin for start-up and the final leak check, then is killed.
per_input_timeout=10
margin=120
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=suppressions=$here/lsan.supp

sandboxed() { # SECONDS OUT COMMAND...: killed after SECONDS
  local limit=$1 out=$2
  shift 2
  mkdir -p "$out/tmp"
  TMPDIR=$out/tmp timeout --signal=KILL "$limit" \
    unshare --mount --net --fork -- "$here/sandbox.sh" "$out" "$@" </dev/null
}

options() { # NAME
  local opts=(-timeout=$per_input_timeout -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1)
  [ -f "$here/$1.dict" ] && opts+=(-dict="$here/$1.dict")
  echo "${opts[@]}"
}

run_one() { # BUILD_DIR NAME SECONDS
  local build=$1 name=$2 seconds=$3
  local bin=$build/fuzz/${name}_fuzz out=$build/fuzz-out/$name
  rm -rf "$out"
  mkdir -p "$out/corpus"
  local rc=0
  # shellcheck disable=SC2046
  sandboxed $((seconds + margin)) "$out" "$bin" $(options "$name") -max_total_time="$seconds" -close_fd_mask=3 \
    -artifact_prefix="$out/" "$out/corpus" "$here/corpus/$name" >"$out/log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED (exit $rc); log and findings in $out"
    grep -E '^(==[0-9]+==|SUMMARY|ERROR|INFO: a leak)' "$out/log" | head -20 || true
    tail -40 "$out/log"
  fi
  return $rc
}

if [ "${1:-}" = --repro ]; then
  [ $# -eq 4 ] || { echo "usage: $0 --repro BUILD_DIR NAME FILE" >&2; exit 2; }
  build=$(cd "$2" && pwd) name=$3
  file=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
  out=$build/fuzz-out/repro-$name
  mkdir -p "$out"
  cp "$file" "$out/input"
  # shellcheck disable=SC2046
  sandboxed $((per_input_timeout + margin)) "$out" "$build/fuzz/${name}_fuzz" $(options "$name") "$out/input"
  exit
fi

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [NAME...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzz; do
    n=$(basename "$bin")
    names+=("${n%_fuzz}")
  done
fi
jobs=${HORLO_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
rounds=$(( (${#names[@]} + jobs - 1) / jobs ))
seconds=${HORLO_FUZZ_SECONDS:-60}
fair=$(( ${HORLO_FUZZ_TOTAL:-480} / rounds ))
[ "$fair" -lt "$seconds" ] && seconds=$fair
[ "$seconds" -ge 1 ] || seconds=1
echo "fuzz: ${#names[@]} targets, $seconds s each, $jobs at a time"

export -f run_one sandboxed options
export here per_input_timeout margin
results=$build/fuzz-out/results
mkdir -p "$build/fuzz-out"
: >"$results"
printf '%s\n' "${names[@]}" |
  xargs -P "$jobs" -I{} bash -c 'if run_one "$0" {} "$1"; then echo "{} passed" >>"$2"; else echo "{} failed" >>"$2"; fi' \
    "$build" "$seconds" "$results"
passed=$(grep -c ' passed$' "$results" || true)
failed=$(grep -c ' failed$' "$results" || true)
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -eq ${#names[@]} ]
