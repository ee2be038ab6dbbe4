#!/bin/sh
# Builds the configuration fuzz target with clang in its own build directory and runs it for a
# bounded time under AddressSanitizer and UndefinedBehaviorSanitizer. The seeds in fuzz/seeds
# are replayed first; a crasher found is kept there as a regression seed and the script exits
# nonzero.
#   fuzz/run.sh [seconds]     (default 60; VADEVEV_FUZZ_BUILD names the build directory)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VADEVEV_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-60}
seeds=$root/fuzz/seeds
corpus=$build/corpus

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVADEVEV_FUZZ=ON -DVADEVEV_SANITIZE=ON \
  -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target config_fuzz
mkdir -p "$corpus"

# Crashers are written straight into the seeds (crash-<hash>), so a rerun replays them.
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
"$build/bin/config_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$seeds/" \
  "$corpus" "$seeds" >"$build/fuzz.log" 2>&1 || status=$?
tail -n 25 "$build/fuzz.log"
if [ "$status" -ne 0 ]; then
  echo "fuzz/run.sh: the fuzzer found a fault (status $status); see $build/fuzz.log and $seeds" >&2
fi
exit "$status"
