#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a scratch prefix, builds the C caller (caller/caller.c) against the
# installed tree twice, once with pkg-config and once with find_package(vadevev), runs both, and
# runs the installed tools from the prefix.
#
#   tests/install/check.sh BUILD_DIR             a native (Linux) build tree
#   tests/install/check.sh --windows BUILD_DIR   a mingw build tree, 32-bit or 64-bit (as the tree
#                                                was configured); the programs run under Wine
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
  # lib, or lib/<triplet> for a tree configured for /usr, as Debian has it.
  lib=$(dirname "$(find "$prefix" -name libvadevev.so -print -quit)")
  [ -d "$lib" ] && [ "$lib" != . ] || fail "no libvadevev.so installed"
  l=${lib#$prefix/}
  expected=(bin/gciping bin/dvrcheck bin/dvrmsg include/gci.h include/gcitransport.h include/tcpnet.h
            include/localnet.h include/tlsnet.h
            "$l/libvadevev.so" "$l/libvadevev.so.1" "$l/vadevev/loopnet.so" "$l/vadevev/tcpnet.so"
            "$l/vadevev/localnet.so" "$l/vadevev/tlsnet.so"
            "$l/pkgconfig/vadevev.pc" "$l/cmake/vadevev/vadevevConfig.cmake"
            share/vadevev/examples/DVR.INI share/vadevev/examples/ERROR.DVR share/man/man1/gciping.1.gz
            share/man/man5/DVR.INI.5.gz share/bash-completion/completions/dvrcheck)
  run() { "$@"; }
  cc_run=(cc)
  cfg=$work/cfg
else
  # The width of the tree: its callers are built with the compiler and toolchain of that width.
  bits=32 triplet=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc msvc_machine=i386 safeseh=/safeseh
  if grep -qs 'CMAKE_C_SIZEOF_DATA_PTR "8"' "$build"/CMakeFiles/*/CMakeCCompiler.cmake; then
    bits=64 triplet=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc msvc_machine=i386:x86-64 safeseh=
  fi
  lib=$prefix/lib
  expected=(bin/VADEVEV.DLL bin/loopnet.dll bin/tcpnet.dll bin/localnet.dll bin/tlsnet.dll bin/gciping.exe bin/dvrcheck.exe bin/dvrmsg.exe
            lib/libVADEVEV.dll.a lib/VADEVEV.def include/gci.h include/gcitransport.h include/tcpnet.h
            include/localnet.h include/tlsnet.h
            lib/pkgconfig/vadevev.pc lib/cmake/vadevev/vadevevConfig.cmake
            share/vadevev/examples/DVR.INI share/vadevev/examples/ERROR.DVR)
  run() { "$root/cmake/wine-run.sh" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
  cc_run=("$triplet-gcc-posix" -static-libgcc)
  cfg="Z:$work/cfg"
fi
for file in "${expected[@]}"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
# A tree outside the system prefixes names its prefix relative to vadevev.pc.
grep -q '^prefix=${pcfiledir}/' "$lib/pkgconfig/vadevev.pc" || fail "vadevev.pc does not name its prefix relative to itself"
# No installed file names the build or source directory: the tree can be moved, and two builds in
# different directories install the same bytes. (The Windows tree is a build with debug
# information, whose programs name their sources; its other files are checked.)
where=("$prefix")
[ $windows -eq 1 ] && where=("$prefix/lib" "$prefix/include" "$prefix/share")
named=$(grep -rla -e "$build" -e "$root/" "${where[@]}" || true)
[ -z "$named" ] || fail "installed files name the build or source tree: $named"
# 0. The installed headers compile alone in every language mode a caller may use, warnings as
#    errors (the layout checks fall back to a declaration before C11 and C++11).
for mode in "c -std=c89" "c -std=c99" "c -std=c11" "c++ -std=c++98" "c++ -std=c++11" "c++ -std=c++20"; do
  for header in gci.h gcitransport.h tcpnet.h localnet.h tlsnet.h; do
    # shellcheck disable=SC2086
    echo "#include <$header>" | "${cc_run[0]}" -x $mode -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
      -fsyntax-only - || fail "$header does not compile with -x $mode -pedantic-errors"
  done
done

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
# The transports' headers, all three with the library's, in a caller of their own.
transports_line="transports: tcpnet 9423, localnet 9484, tlsnet 9551, a peer record of 12 bytes"
# shellcheck disable=SC2086
"${cc_run[@]}" -std=c89 -pedantic-errors -Wall -Wextra -Werror -o "${out%caller-pc*}transports-pc$ext" \
  "$here/caller/transports.c" $flags "${extra[@]}" || fail "the transports' caller does not build with pkg-config"
line=$(run "${out%caller-pc*}transports-pc$ext") || fail "the pkg-config transports' caller failed: $line"
echo "pkg-config:   $line"
[[ $line == "$transports_line" ]] || fail "unexpected output of the transports' caller: $line"

# 2. find_package.
args=(-S "$here/caller" -B "$work/cmake-caller" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ $windows -eq 0 ]; then
  args+=(-DCMAKE_PREFIX_PATH="$prefix")
  out=$work/cmake-caller/caller
else
  # The toolchain confines package searches to its roots: the prefix is given as one.
  args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-${triplet%%-*}-mingw.cmake" -DCMAKE_FIND_ROOT_PATH="$prefix"
         -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$prefix/bin")
  out=$prefix/bin/caller.exe
fi
cmake "${args[@]}" >"$work/cmake-caller.log" 2>&1 && cmake --build "$work/cmake-caller" >>"$work/cmake-caller.log" 2>&1 ||
  { cat "$work/cmake-caller.log"; fail "the caller does not build with find_package(vadevev)"; }
line=$(DOVRANE=$cfg run "$out") || fail "the find_package caller failed: $line"
echo "find_package: $line"
[[ $line == "caller: interface version 102, 1 transport(s), a name added and deleted on LOOPNET" ]] ||
  fail "unexpected output of the find_package caller"
line=$(run "$(dirname "$out")/transports$ext") || fail "the find_package transports' caller failed: $line"
[[ $line == "$transports_line" ]] || fail "unexpected output of the find_package transports' caller: $line"

# 3. The installed tools: gciping finds its examples and transports from the prefix alone.
(unset DOVRANE; run "$prefix/bin/gciping$ext" --transport loopnet --count 20) >"$work/gciping.out" ||
  { cat "$work/gciping.out"; fail "the installed gciping failed"; }
grep -q "64 B  sync" "$work/gciping.out" || { cat "$work/gciping.out"; fail "gciping printed no table"; }
DOVRANE=$cfg run "$prefix/bin/dvrcheck$ext" CALLER >"$work/dvrcheck.out" ||
  { cat "$work/dvrcheck.out"; fail "the installed dvrcheck failed"; }
grep -q "^gciSubInit: 0" "$work/dvrcheck.out" || fail "dvrcheck did not report status 0"
run "$prefix/bin/dvrmsg$ext" --file "$([ $windows -eq 1 ] && echo Z:)$prefix/share/vadevev/examples/ERROR.DVR" 9267 \
  >"$work/dvrmsg.out" || { cat "$work/dvrmsg.out"; fail "the installed dvrmsg failed"; }
# dvrmsg finds the installed ERROR.DVR when the library's search finds none.
(cd "$work" && DOVRANE=$cfg run "$prefix/bin/dvrmsg$ext" 9267) >"$work/dvrmsg-installed.out" ||
  { cat "$work/dvrmsg-installed.out"; fail "the installed dvrmsg did not find the installed ERROR.DVR"; }

if [ $windows -eq 1 ]; then
  # 4. An MSVC-style consumer: an object compiled for the MSVC target of the tree's width, linked
  #    by lld-link (with /safeseh on x86, its default there) against VADEVEV.lib. There is no MSVC C run-time here,
  #    so the caller has its own entry and a kernel32 import library of its own making.
  [ -e "$lib/VADEVEV.lib" ] || fail "not installed: lib/VADEVEV.lib"
  msvc=$work/msvc
  mkdir -p "$msvc"
  clang --target=$msvc_target -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror -I"$prefix/include" \
    -c "$here/msvc/caller.c" -o "$msvc/caller.obj" || fail "the MSVC-style caller does not compile"
  # 64-bit Windows names its entries undecorated.
  if [ $bits -eq 64 ]; then sed 's/@[0-9]*$//' "$here/msvc/kernel32.def"; else cat "$here/msvc/kernel32.def"; fi >"$msvc/kernel32.def"
  llvm-dlltool -m $msvc_machine -d "$msvc/kernel32.def" -k -l "$msvc/kernel32.lib" || fail "no kernel32 import library"
  # shellcheck disable=SC2086
  lld-link /nologo $safeseh /nodefaultlib /entry:start /subsystem:console /out:"$prefix/bin/msvc-caller.exe" \
    "$msvc/caller.obj" "$lib/VADEVEV.lib" "$msvc/kernel32.lib" || fail "the MSVC-style caller does not link"
  line=$(DOVRANE=$cfg run "$prefix/bin/msvc-caller.exe") || fail "the MSVC-style caller failed: $line"
  echo "MSVC-style:   $line"
  [[ $line == "msvc caller: interface version 102, transports 1, a name added and deleted on LOOPNET" ]] ||
    fail "unexpected output of the MSVC-style caller"

  # 5. Each shipped file has a version resource: file and product version, the product name.
  for file in bin/VADEVEV.DLL bin/loopnet.dll bin/tcpnet.dll bin/localnet.dll bin/tlsnet.dll bin/gciping.exe bin/dvrcheck.exe bin/dvrmsg.exe; do
    python3 - "$prefix/$file" <<'PY' || fail "no version resource of 1.0.0 in $file"
import re, sys
image = open(sys.argv[1], "rb").read()
def utf16(text): return re.escape(text.encode("utf-16-le"))
# VS_FIXEDFILEINFO: the signature, its structure version, then file version 1.0.0.0 as two words.
fixed = b"\xbd\x04\xef\xfe\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00"
# Each string: its key, zero padding to a 32-bit boundary, its value.
strings = [(utf16("ProductName"), utf16("VADEVEV")), (utf16("FileVersion"), utf16("1.0.0")),
           (utf16("ProductVersion"), utf16("1.0.0"))]
found = fixed in image and all(re.search(key + b"(?:\x00\x00)+" + value + b"\x00\x00", image) for key, value in strings)
sys.exit(0 if found else 1)
PY
  done
fi
echo "install check passed ($([ $windows -eq 1 ] && echo "Windows, $bits-bit" || echo native)): $prefix"
