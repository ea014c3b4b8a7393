#!/usr/bin/env bash
# The walkthrough: a blank virtual token served through its HID face, the
# library pointed at it through a settings file of its own, and the example
# program examples/skf_walkthrough.c run against it: it formats the token,
# then takes it through its other steps. A second token is plugged while the
# program waits for a device event; the RSA public key the program exported
# is shown as OpenSSL reads it. Everything is made in a temporary folder and
# removed at the end.
#
#   scripts/walkthrough.sh [--formatted] [BUILD_DIR]   (default build/release)
#
# --formatted starts from the formatted image the virtual token ships instead,
# and skips the format.
set -euo pipefail

formatted=0
if [ "${1:-}" = "--formatted" ]; then
  formatted=1
  shift
fi
build=${1:-build/release}
server=$build/tools/vtoken/server/vtoken-server
ctl=$build/tools/vtoken/server/vtoken-ctl
example=$build/examples/skf_walkthrough
for f in "$server" "$ctl" "$example"; do
  [ -x "$f" ] || { echo "walkthrough: $f is missing; build first (make release)" >&2; exit 1; }
done
if ! [ -r /dev/fuse ] || ! [ -w /dev/fuse ]; then
  echo "walkthrough: /dev/fuse cannot be opened, so no virtual token can be served here" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-walkthrough.XXXXXX")
root=$tmp/root
prefix="qv-walkthrough-$$-"
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    "$ctl" "$root" quit >/dev/null 2>&1 || kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # The library's named objects of this run (it never removes them itself).
  find /dev/shm -maxdepth 1 -name "${prefix}*" -delete 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ "$formatted" = 1 ]; then
  "$server" "$root" --tokens 1 >"$tmp/server.log" 2>&1 &
else
  "$server" "$root" --tokens 1 --blank >"$tmp/server.log" 2>&1 &
fi
server_pid=$!
for _ in $(seq 100); do
  [ -e "$root/dev/hidraw0" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -e "$root/dev/hidraw0" ] || { echo "walkthrough: the virtual token did not appear" >&2; exit 1; }

cat >"$tmp/qvk5730.conf" <<CONF
HidSysfsRoot=$root/sys
HidDeviceRoot=$root/dev
NamedObjectPrefix=$prefix
LogFolder=$tmp/log
CONF

format=--format
if [ "$formatted" = 1 ]; then
  format=
  echo "Formatted virtual token served under $root (settings: $tmp/qvk5730.conf)"
else
  echo "Blank virtual token served under $root (settings: $tmp/qvk5730.conf)"
fi
# A self-signed certificate of this run for the container step.
cert=()
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=QVK5730 walkthrough" -keyout "$tmp/cert.key" -outform DER -out "$tmp/cert.der" >/dev/null 2>&1; then
  cert=(--cert "$tmp/cert.der")
else
  echo "walkthrough: openssl could not make a test certificate; the container gets none" >&2
fi
QVK5730_CONFIG=$tmp/qvk5730.conf "$example" $format --plug "$ctl $root plug >/dev/null" --wait 20 "${cert[@]}" \
  --pem "$tmp/walkthrough-rsa.pem"
# The exported public key as OpenSSL reads it.
if command -v openssl >/dev/null 2>&1; then
  echo "OpenSSL reads the exported public key:"
  openssl pkey -pubin -in "$tmp/walkthrough-rsa.pem" -noout -text | head -1 | sed 's/^/  /'
fi
