#!/usr/bin/env bash
# A vtoken-server for the Windows tests under Wine, by default with no token
# and its drive face: the Wine prefix maps ROOT/drive as a removable drive
# (scripts/wine-run.sh --setup PREFIX --drive LETTER ROOT/drive). Other
# server options take the place of those, e.g. "--tokens 2 --blank --remote
# 0" for tokens that the Windows side reaches through ROOT/remote-port.
# Started and stopped by the tests' run (tests/WindowsTests.cmake), it
# outlives the starting command.
#
#   scripts/vtoken-drive.sh --start ROOT SERVER [OPTIONS...]
#                                           start (stopping a stale one first)
#   scripts/vtoken-drive.sh --stop ROOT CTL   ask it to quit, then kill it
set -uo pipefail

root=$2
pidfile=$root.pid

# The server of an earlier run, by the pid it left; its mounts go with it.
stop() {
  local ctl=${1:-}
  local pid=""
  [ -f "$pidfile" ] && pid=$(cat "$pidfile")
  if [ -n "$ctl" ] && [ -S "$root/control" ]; then "$ctl" "$root" quit >/dev/null 2>&1; fi
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  for dir in "$root/drive" "$root/dev"; do
    if mountpoint -q "$dir" 2>/dev/null || ! stat "$dir" >/dev/null 2>&1; then
      fusermount3 -u -z "$dir" 2>/dev/null
    fi
  done
  [ -d "$root" ] && rm -rf --one-file-system "$root"
  rm -f "$pidfile"
}

case "${1:-}" in
  --start)
    server=$3
    [ -x "$server" ] || { echo "$server: no vtoken-server (make release builds it)" >&2; exit 1; }
    shift 3
    options=("$@")
    [ ${#options[@]} -gt 0 ] || options=(--tokens 0 --drive)
    stop
    setsid "$server" "$root" "${options[@]}" </dev/null >"$root.log" 2>&1 &
    echo $! >"$pidfile"
    ctl=$(dirname "$server")/vtoken-ctl
    # Ready when it answers and each face asked for is in place.
    ready() {
      "$ctl" "$root" list 2>/dev/null | grep -q '^ok' || return 1
      [[ " ${options[*]} " != *" --drive "* ]] || mountpoint -q "$root/drive" || return 1
      [[ " ${options[*]} " != *" --remote "* ]] || [ -s "$root/remote-port" ] || return 1
    }
    for _ in $(seq 100); do
      if ready; then exit 0; fi
      kill -0 "$(cat "$pidfile")" 2>/dev/null || break
      sleep 0.1
    done
    echo "vtoken-server did not start:" >&2
    cat "$root.log" >&2
    stop "$ctl"
    exit 1
    ;;
  --stop)
    stop "$3"
    rm -f "$root.log"
    exit 0
    ;;
esac
echo "usage: $0 --start ROOT SERVER [OPTIONS...] | --stop ROOT CTL" >&2
exit 2
