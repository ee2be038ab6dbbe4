#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole suite from a clean checkout: installs what is missing, builds the native target with
# AddressSanitizer and UndefinedBehaviorSanitizer, again with ThreadSanitizer, and the
# 32-bit Windows target, runs every test natively and under Wine, then the fuzz run.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(( $(nproc) + 2 ))
status=0
step() { echo; echo "==== $*"; }

bash scripts/install-deps.sh || exit 1

step "native build (AddressSanitizer, UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
cmake -S . -B build/native -G Ninja -DVADEVEV_SANITIZE=ON >/dev/null &&
  cmake --build build/native -j"$(nproc)" || exit 1
ctest --test-dir build/native -j"$jobs" --output-on-failure --timeout 300 || status=1

step "native build (ThreadSanitizer)"
cmake -S . -B build/tsan -G Ninja -DVADEVEV_TSAN=ON -DVADEVEV_BENCH=OFF >/dev/null &&
  cmake --build build/tsan -j"$(nproc)" || exit 1
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 300 || status=1

step "install and Debian package (native release tree)"
# The release tree is installed into a scratch prefix and a C caller is built against it with
# pkg-config and with find_package; the three Debian packages are checked with lintian and
# dpkg-deb and run unpacked, and built once more in another directory to the same bytes.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF >/dev/null &&
  cmake --build build/package -j"$(nproc)" >/dev/null || exit 1
bash tests/install/check.sh build/package || status=1
bash tests/install/deb-check.sh build/package && bash tests/install/repro-check.sh build/package || status=1

step "Windows build, tests under Wine"
export WINEPREFIX=$root/build/win/wineprefix
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake >/dev/null &&
  cmake --build build/win -j"$(nproc)" || exit 1
# Create the prefix and start a server that stays up for the whole run before the tests start in
# parallel: first starts of Wine's services are slow and racy.
cmake/wine-run.sh cmd /c exit >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1
ctest --test-dir build/win -j"$jobs" --output-on-failure --timeout 300 || status=1
bash tests/install/check.sh --windows build/win || status=1
wineserver -k 2>/dev/null || true

if [ -x fuzz/run.sh ]; then
  step "fuzz run"
  bash fuzz/run.sh 30 || status=1
fi

echo
[ $status -eq 0 ] && echo "ALL PASSED" || echo "FAILURES (see above)"
exit $status
