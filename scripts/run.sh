#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: installs what is missing, builds the native release tree (the library, its
# transports and tools), and runs gciping with no arguments: a caller and an echoing listener in
# one process over tcpnet on loopback, configured from examples/DVR.INI, printing its table.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "run.sh: configuring the release tree in build/release" >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF >/dev/null
echo "run.sh: building the library, the loopnet and tcpnet transports and the tools (log: build/release/build.log)" >&2
if ! cmake --build build/release -j"$(nproc)" >build/release/build.log 2>&1; then
  cat build/release/build.log
  exit 1
fi
echo "run.sh: running build/release/bin/gciping (caller and echoing listener over tcpnet on loopback)" >&2
exec build/release/bin/gciping
