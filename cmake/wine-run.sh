#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine for CTest: headless, in the build's own prefix, with the
# program's exit code passed through. Wine never holds CTest's pipes (its server would keep them
# open), and the prefix is created once, under a lock, however many tests start together.
: "${WINEPREFIX:=${TMPDIR:-/tmp}/wineprefix-$(id -u)}"; export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  ( flock -w 300 9 && if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
      wine wineboot -i 9>&- && touch "$WINEPREFIX/.prefix-ready"; fi
  ) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
fi
d=$(mktemp -d) || exit 125
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null' HUP INT TERM
# On a loaded machine Wine now and then fails to start the program at all ("Application could
# not be started ... ShellExecuteEx failed"): nothing of it ran, so it is started again, twice at
# most.
for attempt in 1 2 3; do
  wine "$@" </dev/null >"$d/out" 2>"$d/err" & pid=$!
  wait $pid; rc=$?
  [ $rc -gt 128 ] && kill -0 $pid 2>/dev/null && { wait $pid; rc=$?; }
  [ $rc -ne 0 ] && [ ! -s "$d/out" ] && grep -q '^ShellExecuteEx failed' "$d/err" || break
  sleep 1
done
cat "$d/out"; cat "$d/err" >&2; rm -rf "$d"; exit $rc
