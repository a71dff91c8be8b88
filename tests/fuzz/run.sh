#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (make fuzz) on their corpora and
# prints one line per target. Usage: run.sh BUILD_DIR
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_RUNS     at most this many executions per target (default -1: no limit)
#   FUZZ_JOBS     targets run at once (default 1)
#   FUZZ_TARGETS  the targets to run (default: every fuzz_* of BUILD_DIR/bin)
#   FUZZ_FLAGS    more libFuzzer flags, e.g. "-fork=2 -ignore_crashes=1"
# A target's own dictionary is <target>.dict beside this script, json.dict
# otherwise. New inputs are kept in BUILD_DIR/work/<target> (the
# repository's corpus is only read); crash-, leak-, timeout- and oom- files
# go to BUILD_DIR/artifacts/<target>, the output to
# BUILD_DIR/logs/<target>.log.
# Exits non-zero when any target left such a file.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
export FUZZ_SECONDS=${FUZZ_SECONDS:-60} FUZZ_RUNS=${FUZZ_RUNS:--1} FUZZ_FLAGS=${FUZZ_FLAGS:-}
export build here
jobs=${FUZZ_JOBS:-1}
targets=${FUZZ_TARGETS:-$(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//')}

run_one() {
  local t=$1 work=$build/work/$1 art=$build/artifacts/$1
  mkdir -p "$work" "$art" "$build/logs"
  local dirs=("$work" "$here/corpus/$t")
  [ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
  local dict=$here/$t.dict
  [ -f "$dict" ] || dict=$here/json.dict
  # shellcheck disable=SC2086
  "$build/bin/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -runs="$FUZZ_RUNS" -timeout=10 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$art/" $FUZZ_FLAGS "${dirs[@]}" >"$build/logs/$t.log" 2>&1 || true
}
export -f run_one
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

# Executions and their rate from libFuzzer's final statistics (or, when a
# run ended early or forked, its last progress line); coverage from the last
# "cov:" (under -fork libFuzzer counts features there, not edges).
status=0
printf '%-16s %12s %10s %8s %8s %8s\n' target executions exec/s edges features findings
for t in $targets; do
  log=$build/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  [ -n "$rate" ] || rate=$(grep -o 'exec/s:\? [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | sed 's/ft: //')
  found=$(find "$build/artifacts/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$found" -eq 0 ] || status=1
  printf '%-16s %12s %10s %8s %8s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found"
done
exit $status
