#!/usr/bin/env bash
# Builds the Debian package from a native release tree (cpack -G DEB) and checks it without
# installing it on this machine: the control fields and the file list (dpkg-deb --info and
# --contents), then an extract-and-run check: the package is unpacked into a scratch root
# (dpkg-deb -x), where its gciping and dvrcheck run and the C caller builds with
# pkg-config --cflags --libs vadevev against the unpacked /usr and runs.
#
#   tests/install/deb-check.sh BUILD_DIR     (configured with -DCMAKE_BUILD_TYPE=Release)
#
# A real installation (apt-get install ./libvadevev_*.deb) changes the machine; run it by hand.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$build/deb-check
fail() { echo "package check: $*" >&2; exit 1; }

rm -rf "$work" "$build"/libvadevev_*.deb
mkdir -p "$work"
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$build"/libvadevev_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no libvadevev package"

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: libvadevev$' <<<"$info" || fail "the package is not named libvadevev"
grep -q '^ Depends: .*libc6' <<<"$info" || fail "the package does not depend on libc6"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/gciping /usr/bin/dvrcheck /usr/bin/dvrmsg /usr/include/gci.h /usr/include/gcitransport.h \
            /usr/lib/libvadevev.so /usr/lib/libvadevev.so.1 /usr/lib/loopnet.so /usr/lib/tcpnet.so \
            /usr/lib/pkgconfig/vadevev.pc /usr/lib/cmake/vadevev/vadevevConfig.cmake \
            /usr/share/vadevev/examples/DVR.INI /usr/share/vadevev/examples/ERROR.DVR; do
  grep -qx "$file" "$work/contents" || fail "not in the package: $file"
done
# Nothing outside /usr, and none of the test transports.
if grep -v -e '^/$' -e '^/usr' "$work/contents" | grep -q .; then fail "files outside /usr"; fi
if grep -q -e loopver -e loopnoent -e loopnots -e loopbad "$work/contents"; then fail "a test transport is packaged"; fi

root=$work/root
dpkg-deb -x "$deb" "$root"
(unset DOVRANE; "$root/usr/bin/gciping" --transport loopnet --count 20) >"$work/gciping.out" ||
  { cat "$work/gciping.out"; fail "the packaged gciping failed"; }
DOVRANE=$root/usr/share/vadevev/examples "$root/usr/bin/dvrcheck" GCIPING >"$work/dvrcheck.out" ||
  { cat "$work/dvrcheck.out"; fail "the packaged dvrcheck failed on the packaged examples"; }
mkdir -p "$work/cfg"
printf '[CALLER.DLL]\r\nCOMDLL=loopnet\r\n' >"$work/cfg/DVR.INI"
export PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig PKG_CONFIG_PATH=
# shellcheck disable=SC2046
cc -o "$work/caller" "$here/caller/caller.c" $(pkg-config --cflags --libs vadevev) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vadevev)" || fail "the caller does not build from the package"
DOVRANE=$work/cfg "$work/caller" || fail "the caller built from the package failed"
echo "package check passed: $(basename "$deb") (dpkg-deb content check, extract-and-run in $root)"
