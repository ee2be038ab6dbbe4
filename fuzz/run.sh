#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang in their own build directory and runs each for a bounded
# time under AddressSanitizer and UndefinedBehaviorSanitizer. Each target replays its seeds
# (fuzz/seeds/<target>) and its crash corpus (fuzz/crashes/<target>) first; a crasher found is
# written into the crash corpus, so a rerun replays it, and the script exits nonzero.
#   fuzz/run.sh [seconds per target] [target...]
#     (default 30 seconds and every target; VADEVEV_FUZZ_BUILD names the build directory,
#      VADEVEV_FUZZ_JOBS runs that many fuzzing processes per target)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VADEVEV_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=${*:-config_fuzz errordvr_fuzz format_fuzz subinit_fuzz tcpnet_fuzz}
jobs=${VADEVEV_FUZZ_JOBS:-1}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVADEVEV_FUZZ=ON -DVADEVEV_SANITIZE=ON \
  -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

status=0
for target in $targets; do
  corpus=$build/corpus/$target
  crashes=$root/fuzz/crashes/$target
  mkdir -p "$corpus" "$crashes"
  log=$build/$target.log
  echo "== $target: $seconds s"
  result=0
  # Several jobs write their logs as fuzz-<n>.log in the current directory: run them in the build.
  parallel=""
  [ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
  # shellcheck disable=SC2086
  (cd "$build" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    $parallel -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$corpus" "$root/fuzz/seeds/$target" "$crashes" >"$log" 2>&1) || result=$?
  grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|Done [0-9]+ runs)" "$log" | tail -n 3 || true
  if [ "$result" -ne 0 ]; then
    tail -n 25 "$log"
    echo "fuzz/run.sh: $target found a fault (status $result); see $log and $crashes" >&2
    status=1
  fi
done
exit "$status"
