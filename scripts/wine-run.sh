#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR).
#
# With WINEPREFIX set (the tests' run sets up one prefix of its own, see
# tests/WindowsTests.cmake) the program runs there. Without it, a private
# prefix is made for this one run, its wineserver is stopped and the prefix
# removed afterwards.
#
#   scripts/wine-run.sh --setup PREFIX     make a fresh prefix (removing an old one)
#   scripts/wine-run.sh --teardown PREFIX  stop its wineserver and remove it
#   scripts/wine-run.sh PROGRAM.exe ARGS...
set -uo pipefail

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

case "${1:-}" in
  --setup)
    export WINEPREFIX=$2
    if [ -d "$WINEPREFIX" ]; then "$wineserver" -k 2>/dev/null; rm -rf "$WINEPREFIX"; fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    "$wine" wineboot --init >/dev/null 2>&1
    rc=$?
    "$wineserver" -w
    exit $rc
    ;;
  --teardown)
    export WINEPREFIX=$2
    "$wineserver" -k 2>/dev/null
    rm -rf "$WINEPREFIX"
    exit 0
    ;;
esac

if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/qv-wine-XXXXXX)
  export WINEPREFIX
  trap '"$wineserver" -k 2>/dev/null; rm -rf "$WINEPREFIX"' EXIT
  "$wine" "$@"
  exit $?
fi
exec "$wine" "$@"
