#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# zelmprog-station@.service as systemd reads it (systemd-analyze verify), on
# an instance whose ExecStart names this build's zelmprog; and the unit's
# command line as it stands, run by hand: it must start a station that
# answers on its socket and stops on SIGTERM with exit 0.
# Usage: unit-verify.sh UNIT ZELMPROG
set -u
UNIT=$1
ZELMPROG=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (apt-get install systemd)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/zelmprog|$ZELMPROG|" "$UNIT" >"$work/zelmprog-station@check.service"
out=$(systemd-analyze verify --man=no "$work/zelmprog-station@check.service" 2>&1)
rc=$?
# A container without a running systemd says so; the unit's own faults are the rest.
out=$(grep -v -e 'Failed to connect to bus' -e 'System has not been booted with systemd' \
  -e 'Cannot open.*dbus' <<<"$out")
echo "${out:-systemd-analyze verify: no complaint}"
if [ -n "$out" ] && grep -qi -e 'zelmprog-station' -e 'error' -e 'invalid' -e 'unknown' <<<"$out"; then
  echo "FAIL: systemd-analyze verify complains about the unit" >&2
  exit 1
fi
[ $rc -eq 0 ] || [ -z "$out" ] || { echo "FAIL: systemd-analyze exits $rc" >&2; exit 1; }

# The command line of ExecStart, its specifiers as systemd fills them for
# the instance "check" (%t, %S: folders here).
line=$(sed -n 's/^ExecStart=//p' "$UNIT")
mkdir -p "$work/run/zelmprog/check" "$work/state/zelmprog/check" "$work/etc/zelmprog/jobs"
head -c 200 /dev/zero >"$work/etc/zelmprog/jobs/fw.bin"
sum=$(sha256sum "$work/etc/zelmprog/jobs/fw.bin" | cut -d' ' -f1)
printf 'image = "fw.bin"\nimage_sha256 = "%s"\nports = ["sim:89S52"]\n' "$sum" \
  >"$work/etc/zelmprog/jobs/check.toml"
line=${line//%i/check}
line=${line//%t/$work/run}
line=${line//%S/$work/state}
line=${line//\/etc\/zelmprog/$work/etc/zelmprog}
line=${line//\/usr\/bin\/zelmprog/$ZELMPROG}
# The group dialout may not hold this user: the socket's group is its own then.
if ! id -nG | grep -qw dialout; then line=${line//--socket-group dialout/}; fi
read -r -a argv <<<"$line"
"${argv[@]}" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  [ -S "$work/run/zelmprog/check/control.sock" ] && break
  sleep 0.05
done
reply=$(python3 - "$work/run/zelmprog/check/control.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b'{"request":"status"}\n')
print(s.makefile().readline().strip())
PY
)
kill -TERM $pid
wait $pid
code=$?
cat "$work/log"
echo "status: $reply"
grep -q '"ok":true' <<<"$reply" || { echo "FAIL: the unit's station did not answer" >&2; exit 1; }
grep -q 'check.toml' <<<"$reply" || { echo "FAIL: the unit's station has not its job" >&2; exit 1; }
[ $code -eq 0 ] || { echo "FAIL: the station ended with $code on SIGTERM" >&2; exit 1; }
echo "ok"
