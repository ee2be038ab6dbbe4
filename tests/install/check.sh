#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, builds the C caller (caller/caller.c) against the
# installed tree twice, once with pkg-config and once with find_package(vadevev), runs both, and
# runs the installed tools from the prefix.
#
#   tests/install/check.sh BUILD_DIR             a native (Linux) build tree
#   tests/install/check.sh --windows BUILD_DIR   a mingw build tree; the programs run under Wine
#                                                (WINEPREFIX as the caller set it)
# Works in BUILD_DIR/install-check; exits non-zero at the first failure.
set -euo pipefail
windows=0
if [ "${1:-}" = "--windows" ]; then windows=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--windows] BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=$build/install-check
prefix=$work/prefix
fail() { echo "install check: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/cfg"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
printf '[CALLER.DLL]\r\nCOMDLL=loopnet\r\n' >"$work/cfg/DVR.INI"

if [ $windows -eq 0 ]; then
  lib=$prefix/lib
  [ -d "$prefix/lib64" ] && lib=$prefix/lib64
  expected=(bin/gciping bin/dvrcheck bin/dvrmsg include/gci.h include/gcitransport.h
            "${lib#$prefix/}/libvadevev.so" "${lib#$prefix/}/loopnet.so" "${lib#$prefix/}/tcpnet.so"
            "${lib#$prefix/}/localnet.so"
            "${lib#$prefix/}/pkgconfig/vadevev.pc" "${lib#$prefix/}/cmake/vadevev/vadevevConfig.cmake"
            share/vadevev/examples/DVR.INI share/vadevev/examples/ERROR.DVR)
  run() { "$@"; }
  cc_run=(cc)
  cfg=$work/cfg
else
  lib=$prefix/lib
  expected=(bin/VADEVEV.DLL bin/loopnet.dll bin/tcpnet.dll bin/localnet.dll bin/gciping.exe bin/dvrcheck.exe bin/dvrmsg.exe
            lib/libVADEVEV.dll.a lib/VADEVEV.def include/gci.h include/gcitransport.h
            lib/pkgconfig/vadevev.pc lib/cmake/vadevev/vadevevConfig.cmake
            share/vadevev/examples/DVR.INI share/vadevev/examples/ERROR.DVR)
  run() { "$root/cmake/wine-run.sh" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
  cc_run=(i686-w64-mingw32-gcc-posix -static-libgcc)
  cfg="Z:$work/cfg"
fi
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# The installed package files name no build or source directory: the tree can be moved.
if grep -rl -e "$build" -e "$root/" "$lib/pkgconfig" "$lib/cmake" >/dev/null 2>&1; then
  fail "an installed .pc or CMake file names the build or source tree"
fi
ext=""; [ $windows -eq 1 ] && ext=".exe"

# 1. pkg-config. On Windows the program goes beside VADEVEV.DLL, where the system finds it.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH=
flags=$(pkg-config --cflags --libs vadevev) || fail "pkg-config does not know vadevev"
if [ $windows -eq 0 ]; then
  out=$work/caller-pc
  extra=(-Wl,-rpath,"$(pkg-config --variable=libdir vadevev)")
else
  out=$prefix/bin/caller-pc.exe
  extra=()
fi
# shellcheck disable=SC2086
"${cc_run[@]}" -o "$out" "$here/caller/caller.c" $flags "${extra[@]}" || fail "the caller does not build with pkg-config"
line=$(DOVRANE=$cfg run "$out") || fail "the pkg-config caller failed: $line"
echo "pkg-config:   $line"
[[ $line == "caller: interface version 102, 1 transport(s), a name added and deleted on LOOPNET" ]] ||
  fail "unexpected output of the pkg-config caller"

# 2. find_package.
args=(-S "$here/caller" -B "$work/cmake-caller" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ $windows -eq 0 ]; then
  args+=(-DCMAKE_PREFIX_PATH="$prefix")
  out=$work/cmake-caller/caller
else
  # The toolchain confines package searches to the mingw root: the package is named directly.
  args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" -Dvadevev_DIR="$lib/cmake/vadevev"
         -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$prefix/bin")
  out=$prefix/bin/caller.exe
fi
cmake "${args[@]}" >"$work/cmake-caller.log" 2>&1 && cmake --build "$work/cmake-caller" >>"$work/cmake-caller.log" 2>&1 ||
  { cat "$work/cmake-caller.log"; fail "the caller does not build with find_package(vadevev)"; }
line=$(DOVRANE=$cfg run "$out") || fail "the find_package caller failed: $line"
echo "find_package: $line"
[[ $line == "caller: interface version 102, 1 transport(s), a name added and deleted on LOOPNET" ]] ||
  fail "unexpected output of the find_package caller"

# 3. The installed tools: gciping finds its examples and transports from the prefix alone.
(unset DOVRANE; run "$prefix/bin/gciping$ext" --transport loopnet --count 20) >"$work/gciping.out" ||
  { cat "$work/gciping.out"; fail "the installed gciping failed"; }
grep -q "64 B  sync" "$work/gciping.out" || { cat "$work/gciping.out"; fail "gciping printed no table"; }
DOVRANE=$cfg run "$prefix/bin/dvrcheck$ext" CALLER >"$work/dvrcheck.out" ||
  { cat "$work/dvrcheck.out"; fail "the installed dvrcheck failed"; }
grep -q "^gciSubInit: 0" "$work/dvrcheck.out" || fail "dvrcheck did not report status 0"
run "$prefix/bin/dvrmsg$ext" --file "$([ $windows -eq 1 ] && echo Z:)$prefix/share/vadevev/examples/ERROR.DVR" 9267 \
  >"$work/dvrmsg.out" || { cat "$work/dvrmsg.out"; fail "the installed dvrmsg failed"; }
echo "install check passed ($([ $windows -eq 1 ] && echo Windows || echo native)): $prefix"
