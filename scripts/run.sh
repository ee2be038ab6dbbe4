#!/usr/bin/env bash
# The main job: builds the native library and tools (installing what is missing) and runs the
# tools on the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
bin=build/release/bin
echo "built: $(ls "$bin" | tr '\n' ' ')"
if [ -x "$bin/gciping" ]; then
  "$bin/gciping" --config examples/DVR.INI
elif [ -x "$bin/dvrmsg" ]; then
  for n in 1902 3701 12703; do "$bin/dvrmsg" --file examples/ERROR.DVR --all "$n"; echo; done
fi
