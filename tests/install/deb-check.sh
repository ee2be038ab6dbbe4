#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three Debian packages from a native release tree (cpack -G DEB) and checks them
# without installing them on this machine: lintian on each (no error), the control fields and
# file lists (dpkg-deb), then an extract-and-run check: the packages are unpacked into a scratch
# root (dpkg-deb -x), where gciping, dvrcheck and dvrmsg run, the manual pages render, and the C
# caller builds with pkg-config and with find_package(vadevev) against the unpacked /usr and runs,
# finding its transport in the library's own transport directory.
#
#   tests/install/deb-check.sh BUILD_DIR   (configured with -DCMAKE_BUILD_TYPE=Release
#                                           -DCMAKE_INSTALL_PREFIX=/usr)
#
# A real installation (apt-get install ./*.deb) changes the machine; run it by hand.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$build/deb-check
fail() { echo "package check: $*" >&2; exit 1; }

rm -rf "$work" "$build"/*.deb
mkdir -p "$work"
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$triplet
declare -A files=(
  [libvadevev1]="$lib/libvadevev.so.1 $lib/vadevev/loopnet.so $lib/vadevev/tcpnet.so $lib/vadevev/localnet.so $lib/vadevev/tlsnet.so"
  [libvadevev-dev]="/usr/include/gci.h /usr/include/gcitransport.h /usr/include/tcpnet.h /usr/include/localnet.h
                    /usr/include/tlsnet.h $lib/libvadevev.so $lib/pkgconfig/vadevev.pc
                    $lib/cmake/vadevev/vadevevConfig.cmake"
  [vadevev-tools]="/usr/bin/gciping /usr/bin/dvrcheck /usr/bin/dvrmsg /usr/share/man/man1/gciping.1.gz
                   /usr/share/man/man1/dvrcheck.1.gz /usr/share/man/man1/dvrmsg.1.gz /usr/share/man/man5/DVR.INI.5.gz
                   /usr/share/bash-completion/completions/gciping /usr/share/vadevev/examples/DVR.INI
                   /usr/share/vadevev/examples/ERROR.DVR")
root=$work/root
for package in libvadevev1 libvadevev-dev vadevev-tools; do
  deb=$(ls "$build/${package}"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "cpack made no $package package"
  info=$(dpkg-deb --info "$deb")
  grep -q "^ Package: $package$" <<<"$info" || fail "$deb is not named $package"
  grep -q '^ Maintainer: .*<.*@.*>' <<<"$info" || fail "$package has no maintainer address"
  grep -q '^ Homepage: ' <<<"$info" || fail "$package has no Homepage"
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$package.contents"
  for file in ${files[$package]} /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.Debian.gz; do
    grep -qx "$file" "$work/$package.contents" || fail "not in $package: $file"
  done
  if grep -v -e '^/$' -e '^/usr' "$work/$package.contents" | grep -q .; then fail "$package: files outside /usr"; fi
  if grep -q -e loopver -e loopnoent -e loopnots -e loopbad "$work/$package.contents"; then
    fail "$package: a test transport is packaged"
  fi
  # Errors fail the check; the warnings that remain are listed in the README.
  lintian --tag-display-limit 0 "$deb" >"$work/$package.lintian" 2>&1 || true
  if grep -q '^E: ' "$work/$package.lintian"; then cat "$work/$package.lintian"; fail "lintian reports errors on $package"; fi
  { grep -v 'root privileges' "$work/$package.lintian" || true; } | sed -e 's/^/  /' -e '$a\' 
  dpkg-deb -x "$deb" "$root"
done
# No packaged file names the build or the source directory.
source=$(cd "$here/../.." && pwd)
named=$(grep -rla -e "$build" -e "$source/" "$root" || true)
[ -z "$named" ] || fail "packaged files name the build or source tree: $named"
# The library package: its shlibs ask for >= 1.0.0, a trigger runs ldconfig, no maintainer scripts.
deb=$(ls "$build"/libvadevev1_*.deb)
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort | xargs)
[ "$control" = "control md5sums shlibs triggers" ] || fail "libvadevev1's control files are: $control"
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "libvadevev1 does not depend on libc6"
dpkg-deb --info "$deb" shlibs | grep -qx 'libvadevev 1 libvadevev1 (>= 1.0.0)' || fail "the shlibs file is not >= 1.0.0"
for binary in "$root$lib/libvadevev.so.1" "$root/usr/bin/gciping"; do
  file -L "$binary" | grep -q ', stripped' || fail "not stripped: $binary"
done

# The tools, from the unpacked root: examples and transports found relative to themselves.
(unset DOVRANE; "$root/usr/bin/gciping" --transport loopnet --count 20) >"$work/gciping.out" ||
  { cat "$work/gciping.out"; fail "the packaged gciping failed"; }
DOVRANE=$root/usr/share/vadevev/examples "$root/usr/bin/dvrcheck" GCIPING >"$work/dvrcheck.out" ||
  { cat "$work/dvrcheck.out"; fail "the packaged dvrcheck failed on the packaged examples"; }
grep -q "library: $root/usr/.*/$triplet/vadevev/tcpnet.so$" "$work/dvrcheck.out" ||
  { cat "$work/dvrcheck.out"; fail "dvrcheck did not load tcpnet from the transport directory"; }
(unset DOVRANE; cd "$work" && "$root/usr/bin/dvrmsg" 9293) >"$work/dvrmsg.out" ||
  { cat "$work/dvrmsg.out"; fail "the packaged dvrmsg did not find the packaged ERROR.DVR"; }
grep -q '^09293 ' "$work/dvrmsg.out" || { cat "$work/dvrmsg.out"; fail "dvrmsg printed no text for 9293"; }
# Away from its installation and with no ERROR.DVR where the library looks, dvrmsg says where it
# looked and exits 3.
mkdir -p "$work/alone/bin" "$work/empty"
cp "$root/usr/bin/dvrmsg" "$work/alone/bin/"
code=0
(cd "$work/empty" && DOVRANE=$work/empty "$work/alone/bin/dvrmsg" 9293) >/dev/null 2>"$work/dvrmsg.err" || code=$?
[ $code -eq 3 ] || fail "dvrmsg without ERROR.DVR exited $code, not 3"
grep -q "looked in: the DOVRANE directories ($work/empty), $work/alone/bin/../share/vadevev/examples" "$work/dvrmsg.err" ||
  { cat "$work/dvrmsg.err"; fail "dvrmsg does not say where it looked for ERROR.DVR"; }

# The manual pages render without a warning.
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

# The bash completions complete options, values and the program names of a DVR.INI's sections.
completions() {  # FILE FUNCTION WORD...: what the function offers for the last word
  bash -c 'source "$1"; f=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); $f; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/$1" "_$1" "${@:2}"
}
[ "$(completions gciping gciping --tr)" = "--transport" ] || fail "gciping's completion does not offer --transport"
[ "$(completions gciping gciping --transport "")" = "tcpnet localnet tlsnet loopnet" ] || fail "gciping's completion offers no transports"
[ "$(completions dvrcheck dvrcheck --file "$root/usr/share/vadevev/examples/DVR.INI" "")" = "GCIPING" ] ||
  fail "dvrcheck's completion does not offer the sections of DVR.INI"
[ "$(completions dvrmsg dvrmsg --re)" = "--reason --remedy" ] || fail "dvrmsg's completion does not offer its options"

# A caller built with pkg-config against the unpacked /usr (the .pc names the prefix /usr: the
# scratch root is its system root), and one built with find_package. The transport loopnet is
# found through the library's own directory: neither program's directory nor run path holds it.
mkdir -p "$work/cfg"
printf '[CALLER.DLL]\r\nCOMDLL=loopnet\r\n' >"$work/cfg/DVR.INI"
grep -qx 'prefix=/usr' "$root$lib/pkgconfig/vadevev.pc" || fail "vadevev.pc does not name the prefix /usr"
export PKG_CONFIG_LIBDIR=$root$lib/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=$root
# shellcheck disable=SC2046
cc -o "$work/caller" "$here/caller/caller.c" $(pkg-config --cflags --libs vadevev) -Wl,-rpath,"$root$lib" ||
  fail "the caller does not build with pkg-config from the package"
DOVRANE=$work/cfg "$work/caller" || fail "the pkg-config caller built from the package failed"
# shellcheck disable=SC2046
cc -std=c89 -pedantic-errors -Wall -Wextra -Werror -o "$work/transports" "$here/caller/transports.c" \
  $(pkg-config --cflags --libs vadevev) -Wl,-rpath,"$root$lib" || fail "the transports' caller does not build from the package"
"$work/transports" | grep -q '^transports: tcpnet 9423, ' || fail "the transports' caller built from the package failed"
unset PKG_CONFIG_SYSROOT_DIR
cmake -S "$here/caller" -B "$work/cmake-caller" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake-caller.log" 2>&1 && cmake --build "$work/cmake-caller" >>"$work/cmake-caller.log" 2>&1 ||
  { cat "$work/cmake-caller.log"; fail "the caller does not build with find_package from the package"; }
DOVRANE=$work/cfg "$work/cmake-caller/caller" || fail "the find_package caller built from the package failed"
echo "package check passed: $(cd "$build" && ls ./*.deb | tr '\n' ' ')(lintian, contents, extract-and-run in $root)"
