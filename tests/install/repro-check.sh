#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of one commit in different directories make the same packages, byte for byte:
# configures a second release tree beside BUILD_DIR (BUILD_DIR-again, a path of another length),
# builds its packages and compares them with those deb-check.sh left in BUILD_DIR.
#
#   tests/install/repro-check.sh BUILD_DIR   (after tests/install/deb-check.sh BUILD_DIR)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
again=$build-again
fail() { echo "reproducibility check: $*" >&2; exit 1; }

ls "$build"/*.deb >/dev/null 2>&1 || fail "no packages in $build (run deb-check.sh first)"
rm -rf "$again"
cmake -S "$source" -B "$again" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVADEVEV_TESTS=OFF \
  -DVADEVEV_BENCH=OFF >"$build/repro.log" 2>&1 &&
  cmake --build "$again" -j"$(nproc)" >>"$build/repro.log" 2>&1 &&
  (cd "$again" && cpack -G DEB) >>"$build/repro.log" 2>&1 || { cat "$build/repro.log"; fail "the second build failed"; }
for deb in "$build"/*.deb; do
  cmp "$deb" "$again/$(basename "$deb")" || fail "$(basename "$deb") differs between $build and $again"
done
rm -rf "$again"
echo "reproducibility check passed: the packages of $build and of a second tree are the same bytes"
