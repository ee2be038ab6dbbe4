#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite from a clean checkout: installs what is missing, builds the native target with
# AddressSanitizer and UndefinedBehaviorSanitizer, again with ThreadSanitizer, and the
# 32-bit and 64-bit Windows targets and the 64-bit ARM Linux target, runs every test natively,
# under Wine and under qemu-user, runs clang-tidy and the clang static analyzer, compares the
# exports with the 1.0 baseline (scripts/abi-check.sh), with the fuzz run beside the Windows stages.
# Every build treats compiler warnings as errors. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(( $(nproc) + 2 ))
status=0
# Each stage reports its wall time and the CPU time of everything it ran (user + system).
stage_name="" stage_wall=0 stage_cpu=0
# `times` runs in this shell (a subshell would count nothing); its second line is the children's.
times_file=$(mktemp); trap 'rm -f "$times_file"' EXIT
child_cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR==2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); n += a[1] * 60 + a[2] } printf "%d", n }' "$times_file")
}
stage_end() {
  [ -n "$stage_name" ] || return 0
  child_cpu
  printf '==== %s: %ds wall, %ds CPU\n' "$stage_name" $(( SECONDS - stage_wall )) $(( cpu_now - stage_cpu ))
}
step() { stage_end; echo; echo "==== $*"; child_cpu; stage_name=$*; stage_wall=$SECONDS; stage_cpu=$cpu_now; }

bash scripts/install-deps.sh || exit 1

step "native build (AddressSanitizer, UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
cmake -S . -B build/native -G Ninja -DVADEVEV_WERROR=ON -DVADEVEV_SANITIZE=ON >/dev/null &&
  cmake --build build/native -j"$(nproc)" || exit 1
ctest --test-dir build/native -j"$jobs" --output-on-failure --timeout 300 || status=1

step "static analysis (clang-tidy, clang static analyzer)"
# Both over the native tree's compile database (src/, transports/ and tools/, no tests), side by
# side, so that neither waits alone on its slowest sources.
bash scripts/tidy-check.sh build/native >build/native/tidy-check.log 2>&1 & tidy=$!
bash scripts/analyze-check.sh build/native || status=1
wait $tidy || status=1
cat build/native/tidy-check.log

step "native build (ThreadSanitizer)"
cmake -S . -B build/tsan -G Ninja -DVADEVEV_WERROR=ON -DVADEVEV_TSAN=ON -DVADEVEV_BENCH=OFF >/dev/null &&
  cmake --build build/tsan -j"$(nproc)" || exit 1
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 300 || status=1

step "install and Debian package (native release tree)"
# The release tree is installed into a scratch prefix and a C caller is built against it with
# pkg-config and with find_package; the three Debian packages are checked with lintian and
# dpkg-deb and run unpacked, and built once more in another directory to the same bytes.
cmake -S . -B build/package -G Ninja -DVADEVEV_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF >/dev/null &&
  cmake --build build/package -j"$(nproc)" >/dev/null || exit 1
bash tests/install/check.sh build/package || status=1
bash tests/install/deb-check.sh build/package && bash tests/install/repro-check.sh build/package || status=1

# A Windows tree: built with its toolchain, its tests run under Wine in a prefix of its own (a
# 64-bit prefix for the 64-bit tree), then its installed tree checked.
windows_stage() {  # tree toolchain wine-arch
  export WINEPREFIX=$root/$1/wineprefix WINEARCH=$3
  cmake -S . -B "$1" -G Ninja -DVADEVEV_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$2" >/dev/null &&
    cmake --build "$1" -j"$(nproc)" || exit 1
  # Create the prefix, let everything its first start began finish (a fresh 64-bit prefix is
  # still setting itself up when its first program ends), then start a server that stays up for
  # the whole run before the tests start in parallel: first starts of Wine's services are slow
  # and racy.
  cmake/wine-run.sh cmd /c exit >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  wineserver -p </dev/null >/dev/null 2>&1
  ctest --test-dir "$1" -j"$jobs" --output-on-failure --timeout 300 || status=1
  bash tests/install/check.sh --windows "$1" || status=1
  wineserver -k 2>/dev/null || true
  unset WINEPREFIX WINEARCH
}

# The fuzz run is bounded in time and keeps one CPU busy: it runs beside the Windows stages, whose
# tests wait on sockets and on Wine more than they compute, and is reported after them.
fuzz_pid=""
if [ -x fuzz/run.sh ]; then
  mkdir -p build
  fuzz_log=$root/build/fuzz-run.log fuzz_started=$SECONDS
  (bash fuzz/run.sh 30 >"$fuzz_log" 2>&1; echo $? >"$fuzz_log.status") &
  fuzz_pid=$!
  trap 'rm -f "$times_file"; [ -n "$fuzz_pid" ] && kill -- "$fuzz_pid" 2>/dev/null' EXIT
fi

step "Windows build (32-bit), tests under Wine"
windows_stage build/win cmake/toolchain-i686-mingw.cmake win32

step "Windows build (64-bit), tests under 64-bit Wine"
windows_stage build/win64 cmake/toolchain-x86_64-mingw.cmake win64

step "Linux aarch64 build, tests under qemu-user"
# Cross-built without sanitizers and at -O1 (emulation, not the compiler, is what costs here); the
# test helpers start the tree's programs through the emulator themselves. The tests matched by
# qemu_native_only run on the native builds only: long runs whose subject is not the processor
# (the calendar sweep, the stress runs, the megabyte insertion under failing writes, the network
# fault namespaces), each far slower under emulation.
qemu_native_only='^(Spans/DateCalendar\.|StressTest\.|TcpStressTest\.|IoFailTest\.InsertionIntoAMegabyte|NetworkFault\.)'
cmake -S . -B build/aarch64 -G Ninja -DVADEVEV_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux.cmake \
  -DVADEVEV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" >/dev/null &&
  cmake --build build/aarch64 -j"$(nproc)" || exit 1
# Most tests wait rather than compute: more at once than there are processors keeps them busy.
ctest --test-dir build/aarch64 -j$(( 2 * $(nproc) + 2 )) --output-on-failure --timeout 300 -E "$qemu_native_only" || status=1

step "ABI gate (the 1.0 baseline in abi/)"
bash scripts/abi-check.sh native=build/native win32=build/win win64=build/win64 || status=1

if [ -n "$fuzz_pid" ]; then
  step "fuzz run (started beside the Windows stages)"
  wait "$fuzz_pid"
  fuzz_pid=""
  cat "$fuzz_log"
  echo "fuzz run: ended $(( SECONDS - fuzz_started ))s after it started"
  [ "$(cat "$fuzz_log.status" 2>/dev/null)" = 0 ] || status=1
fi

stage_end
echo
[ $status -eq 0 ] && echo "ALL PASSED" || echo "FAILURES (see above)"
exit $status
