#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR).
#
# With WINEPREFIX set (the tests' run sets up one prefix of its own, see
# tests/WindowsTests.cmake) the program runs there. Without it, a private
# prefix is made for this one run, its wineserver is stopped and the prefix
# removed afterwards.
#
# A prefix made by --setup gets a display of its own when Xvfb is there (a
# virtual X server on a free display number, no TCP), so that its programs
# can make top-level windows; --teardown stops it.
#
#   scripts/wine-run.sh --setup PREFIX [--drive LETTER DIR]
#                                          make a fresh prefix (removing an old one),
#                                          with DIR as the removable drive LETTER:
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

# The prefix's display: Xvfb writes the number it took to a pipe
# (-displayfd), which is kept in the prefix with the server's pid.
start_display() {
  command -v Xvfb >/dev/null || return 0
  local fifo=$WINEPREFIX/qv-display.fifo
  mkfifo "$fifo" || return 0
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$fifo" >/dev/null 2>&1 </dev/null &
  echo $! >"$WINEPREFIX/qv-xvfb.pid"
  local number
  if read -r -t 10 number <"$fifo" && [ -n "$number" ]; then
    echo "$number" >"$WINEPREFIX/qv-display"
  else
    stop_display
  fi
  rm -f "$fifo"
}
stop_display() {
  local pid
  pid=$(cat "$WINEPREFIX/qv-xvfb.pid" 2>/dev/null) && kill "$pid" 2>/dev/null
  rm -f "$WINEPREFIX/qv-xvfb.pid" "$WINEPREFIX/qv-display"
}
use_display() {
  local number
  if number=$(cat "$WINEPREFIX/qv-display" 2>/dev/null); then export DISPLAY=:$number; else unset DISPLAY; fi
}

case "${1:-}" in
  --setup)
    export WINEPREFIX=$2
    if [ -d "$WINEPREFIX" ]; then stop_display; "$wineserver" -k 2>/dev/null; rm -rf "$WINEPREFIX"; fi
    mkdir -p "$WINEPREFIX"
    start_display
    use_display
    "$wine" wineboot --init >/dev/null 2>&1
    rc=$?
    if [ $rc -eq 0 ] && [ "${3:-}" = --drive ]; then
      # Wine's drive manager reads the drive types when it starts, so the
      # drive is in place before the prefix's first program; "floppy" is
      # Wine's name for a removable drive. DIR may appear later.
      letter=$(printf '%s' "$4" | tr 'A-Z' 'a-z')
      ln -sfn "$5" "$WINEPREFIX/dosdevices/$letter:" &&
        "$wine" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /t REG_SZ /d floppy /f >/dev/null 2>&1
      rc=$?
    fi
    "$wineserver" -w
    exit $rc
    ;;
  --teardown)
    export WINEPREFIX=$2
    "$wineserver" -k 2>/dev/null
    stop_display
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
use_display
exec "$wine" "$@"
