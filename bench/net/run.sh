#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The network benchmark in one command: installs what is missing (ZeroMQ, gnuplot), builds the
# native release tree build/bench-net/tree if needed, runs net_bench, and writes the table
# (build/bench-net/latency.txt) and the plot of latency by size (build/bench-net/latency.png).
# Options go to net_bench (--quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/bench-net
tree=$out/tree
bash scripts/install-deps.sh
mkdir -p "$out"
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=ON >"$out/configure.log"
if ! cmake --build "$tree" -j"$(nproc)" --target net_bench tcpnet localnet >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  exit 1
fi
"$tree/bin/net_bench" --out "$out" "$@"
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/latency.dat'; output='$out/latency.png'" bench/net/latency.gp
  echo "plot: $out/latency.png"
else
  echo "gnuplot not found: no plot (the figures are in $out/latency.dat)"
fi
echo "table: $out/latency.txt"
