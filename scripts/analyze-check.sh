#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The clang static analyzer (analyze-build, the compile-database form of scan-build) over every
# source of src/, transports/ and tools/ in a native compile database, each source once (the
# loopnet variants differ only in an entry left out). Prints each finding and exits non-zero when
# there is any. The tests, the benchmarks and the fuzz targets are not analysed.
#
# Left out: core.StackAddressEscape. loopnet links each command, on the stack of its entry call,
# into its list of running commands and unlinks it on leaving; the analyzer loses the unlink and
# reports the list head as still pointing there. A returned address of a local is still caught by
# the compilers' own warning, on in every build.
#
#   scripts/analyze-check.sh [BUILD_DIR]   (default build/tidy, configured here when missing)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DVADEVEV_TESTS=OFF -DVADEVEV_BENCH=OFF >/dev/null || exit 1
fi
work=$build/analyze
rm -rf "$work" && mkdir -p "$work/reports" || exit 1
python3 - "$PWD" "$build/compile_commands.json" "$work/compile_commands.json" <<'EOF' || exit 1
import json, os, re, sys
root, source, target = sys.argv[1:]
wanted = re.compile(re.escape(root) + r"/(src|transports|tools)/")
seen, kept = set(), []
for entry in json.load(open(source)):
    if wanted.match(entry["file"]) and entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
# The largest sources first, so that the last to finish are short ones.
kept.sort(key=lambda entry: -os.path.getsize(entry["file"]))
json.dump(kept, open(target, "w"), indent=1)
EOF
analyze-build-14 --cdb "$work/compile_commands.json" -o "$work/reports" --plist --keep-empty \
  --disable-checker core.StackAddressEscape >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
findings=$(python3 - "$work/reports" <<'EOF'
import glob, plistlib, sys
for name in glob.glob(sys.argv[1] + "/*/*.plist"):
    with open(name, "rb") as f:
        report = plistlib.load(f)
    for d in report.get("diagnostics", []):
        at = d["location"]
        print(f"{report['files'][at['file']]}:{at['line']}:{at['col']}: {d['description']} [{d['check_name']}]")
EOF
)
findings=$(sort -u <<<"$findings" | sed '/^$/d')
# A source the analyzer could not take is a failure too (analyze-build keeps it under failures/).
failed=$(find "$work/reports" -path '*/failures/*' -name '*.info.txt' 2>/dev/null)
if [ -n "$failed" ]; then
  cat $failed
  echo "clang static analyzer: could not analyse every source"
  exit 1
fi
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang static analyzer: $(wc -l <<<"$findings") finding(s)"
  exit 1
fi
echo "clang static analyzer: no findings"
