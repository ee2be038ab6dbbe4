#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (.clang-tidy) over every source of src/, transports/ and tools/ in a native compile
# database, as the tree is: a source added later is checked with the rest. Prints each finding
# and exits non-zero when there is any.
#
#   scripts/tidy-check.sh [BUILD_DIR]   (default build/tidy, configured here when missing)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF \
    >/dev/null || exit 1
fi
# Generated sources (version resources, configured files) come first from a build.
cmake --build "$build" -j"$(nproc)" >/dev/null || exit 1
out=$(run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option \
        "$PWD/(src|transports|tools)/" 2>&1)
findings=$(sed 's/\x1b\[[0-9;]*m//g' <<<"$out" | grep -E '^/.*: (warning|error): ' | sort -u)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(wc -l <<<"$findings") finding(s)"
  exit 1
fi
echo "clang-tidy: no findings"
