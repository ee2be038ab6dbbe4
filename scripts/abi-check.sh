#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The binary interface gate: compares what the builds export with the 1.0 baseline in abi/.
#
#   scripts/abi-check.sh [--update] [native=TREE] [win32=TREE] [win64=TREE]
#
#   native  TREE/bin/libvadevev.so, read with abidw (its types from the public headers) and
#           compared with abi/libvadevev.abi by abidiff
#   win32,  the export tables of VADEVEV.DLL and of each transport DLL as the install check
#   win64   installed them (TREE/install-check/prefix/bin), read with objdump -p and compared with
#           abi/<target>/<file>.exports: "ordinal name" lines, "-" for an entry exported by
#           ordinal alone
#   always  the status codes of include/gci.h and include/gcitransport.h, and of the installed
#           transport headers tcpnet.h, localnet.h and tlsnet.h (abi/status-codes.txt)
#
# Any difference fails and is printed. A removed or changed entry, ordinal, type or code breaks
# callers built against 1.0; an addition is compatible and is recorded by running the script
# again with --update, in the same commit as the addition.
set -uo pipefail
cd "$(dirname "$0")/.."
abi=abi
update=0
if [ "${1:-}" = "--update" ]; then update=1; shift; fi
status=0
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
say() { echo "abi check: $*"; }

# compare NAME BASELINE CURRENT: lines removed (incompatible) and added (to be recorded).
compare() {
  if [ $update -eq 1 ]; then
    mkdir -p "$(dirname "$2")"; cp "$3" "$2"; say "$1: baseline written ($2)"; return
  fi
  [ -f "$2" ] || { say "$1: no baseline $2 (make it with --update)"; status=1; return; }
  local removed added
  removed=$(comm -23 <(sort "$2") <(sort "$3"))
  added=$(comm -13 <(sort "$2") <(sort "$3"))
  if [ -n "$removed" ]; then
    say "$1: INCOMPATIBLE, these 1.0 entries are gone or changed:"; sed 's/^/    /' <<<"$removed"; status=1
  fi
  if [ -n "$added" ]; then
    say "$1: added since the baseline (compatible; record with --update in the same commit):"
    sed 's/^/    /' <<<"$added"; status=1
  fi
  [ -z "$removed" ] && [ -z "$added" ] && say "$1: as the baseline"
}

# The status codes: one "NAME code" line each.
sed -n 's/^ *X(\([A-Z0-9_]*\), *\([0-9]*\)).*/\1 \2/p' include/gci.h include/gcitransport.h >"$work/codes"
# The transports' own, installed with those headers: tcpnet's list, localnet's and tlsnet's
# defines (decimal numbers: tlsnet's session type is no status).
transport_headers=(transports/tcpnet/tcpnet.h transports/localnet/localnet.h transports/tlsnet/tlsnet.h)
sed -n -e 's/^ *X(\([A-Z0-9_]*\), *\([0-9]*\)).*/\1 \2/p' \
  -e 's/^#define \([A-Z][A-Z0-9_]*\) \([0-9][0-9]*\)\( .*\)\{0,1\}$/\1 \2/p' "${transport_headers[@]}" >>"$work/codes"
compare "status codes" "$abi/status-codes.txt" "$work/codes"

# exports DLL: "ordinal name" for each entry of the export address table (empty slots left out).
exports() {
  objdump -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; table = 1; next }
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    /^$/ { table = 0; names = 0 }
    table && /Export RVA/ { gsub(/[][]/, " "); if ($4 != "0") used[$3] = 1 }
    names { gsub(/[][]/, " "); name[$1 + base] = $2 }
    END { for (o in used) printf "%d %s\n", o, (o in name) ? name[o] : "-" }' | sort -n
}

for arg in "$@"; do
  target=${arg%%=*} tree=${arg#*=}
  case $target in
    native)
      so=$tree/bin/libvadevev.so
      [ -f "$so" ] || { say "no $so"; status=1; continue; }
      abidw --headers-dir include --drop-private-types --no-corpus-path --no-comp-dir-path \
        --no-show-locs --out-file "$work/libvadevev.abi" "$so" || { say "abidw failed on $so"; status=1; continue; }
      if [ $update -eq 1 ]; then
        cp "$work/libvadevev.abi" "$abi/libvadevev.abi"; say "libvadevev.so: baseline written"; continue
      fi
      abidiff --no-show-locs "$abi/libvadevev.abi" "$work/libvadevev.abi" >"$work/abidiff.out"
      rc=$?
      # abidiff: bit 1 an error, bit 2 bad usage, bit 4 a change, bit 8 an incompatible one.
      if [ $rc -eq 0 ]; then say "libvadevev.so: as the baseline"
      elif [ $((rc & 3)) -ne 0 ]; then say "libvadevev.so: abidiff failed ($rc)"; cat "$work/abidiff.out"; status=1
      elif [ $((rc & 8)) -ne 0 ]; then say "libvadevev.so: INCOMPATIBLE change:"; cat "$work/abidiff.out"; status=1
      else
        # abidiff leaves to the reader whether a changed member of a record a caller uses breaks it:
        # it does. Only an addition is recorded with --update.
        say "libvadevev.so: changed since the baseline:"; cat "$work/abidiff.out"; status=1
      fi ;;
    win32|win64)
      # What ships: the tree as tests/install/check.sh installed it.
      bin=$tree/install-check/prefix/bin
      [ -f "$bin/VADEVEV.DLL" ] || { say "no $bin/VADEVEV.DLL (run tests/install/check.sh first)"; status=1; continue; }
      for file in "$bin"/*.DLL "$bin"/*.dll; do
        [ -f "$file" ] || continue
        name=$(basename "$file")
        # A transport new since the baseline is named, for its author to record.
        if [ "$name" != VADEVEV.DLL ] && [ ! -f "$abi/$target/$name.exports" ] && [ $update -eq 0 ]; then
          say "$target $name: no baseline yet (record it with --update)"; continue
        fi
        exports "$file" >"$work/$name"
        compare "$target $name" "$abi/$target/$name.exports" "$work/$name"
      done ;;
    *) say "unknown target $target"; exit 2 ;;
  esac
done
exit $status
