#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real window (build/ZelmProgrammer) and a real zelmprog on one port, the
# simulated adapter's pty bound onto /dev/ttyUSB0 in a private mount
# namespace so that the window opens it at its start. While the window holds
# the port zelmprog is refused it (exit 3, "Port in use"), under both names;
# while zelmprog holds it the window's start-up is refused it. Root only
# (a mount namespace); skips otherwise. Usage: port-hold-window.sh BUILD_DIR
set -u
BUILD=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "port-hold-window.sh: skipped, needs root for a mount namespace"
  exit 77
fi
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
. "$SCRIPTS/sim-lib.sh"
WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  stop_sim
  rm -rf "$WORK"
}
trap cleanup EXIT

# Paced, so that zelmprog's blank-check holds the port for some 40 s.
if ! start_sim "$BUILD" "$WORK/sim.err" --chip 89S52 --paced; then
  echo "FAIL: no simulated adapter" >&2
  exit 1
fi
mkdir "$WORK/olddev" "$WORK/window" "$WORK/window2"
: >"$WORK/window/config.cfg"
: >"$WORK/window2/config.cfg"

cat >"$WORK/inside.sh" <<'INSIDE'
set -u
bash "$SCRIPTS/private-dev.sh" "$WORK/olddev" "$SLAVE" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Waits until FILE holds TEXT (at most 10 s).
wait_for() {
  for _ in $(seq 200); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The window starts and opens /dev/ttyUSB0; zelmprog is then refused it.
cd "$WORK/window" || exit 1
"$BUILD/ZelmProgrammer" >"$WORK/window.out" 2>&1 &
window=$!
wait_for log.txt "Port Opend" || fail "the window did not open /dev/ttyUSB0: $(cat log.txt)"
for port in ttyUSB0 "$PORT"; do
  "$BUILD/zelmprog" info -P "$port" >"$WORK/out" 2>"$WORK/err"
  rc=$?
  echo "zelmprog info -P $port beside the window: exit $rc: $(cat "$WORK/err")"
  [ $rc -eq 3 ] || fail "zelmprog -P $port exited $rc, not 3"
  grep -qF "Port in use: $port is held by another program" "$WORK/err" ||
    fail "zelmprog -P $port did not say the port is in use"
done
kill "$window"
wait "$window" 2>/dev/null

# zelmprog holds the port; the window's start-up is refused it.
"$BUILD/zelmprog" blank-check -P ttyUSB0 --log "$WORK/holder.log" >"$WORK/holder.out" 2>&1 &
holder=$!
wait_for "$WORK/holder.log" "Port Opend" || fail "zelmprog did not open the port"
cd "$WORK/window2" || exit 1
"$BUILD/ZelmProgrammer" >"$WORK/window2.out" 2>&1 &
window=$!
wait_for log.txt "Port in use: ttyUSB0 is held by another program" ||
  fail "the window's log does not say the port is in use: $(cat log.txt)"
grep -q "Port Opend" log.txt && fail "the window opened a port zelmprog holds"
kill "$window"
wait "$window" 2>/dev/null
kill -INT "$holder"
wait "$holder"
rc=$?
[ $rc -eq 130 ] || fail "the holding zelmprog exited $rc, not 130: $(cat "$WORK/holder.out")"
grep -q "Garbled" "$WORK/holder.out" && fail "the holding zelmprog met garbage"
exit $failures
INSIDE

export WORK BUILD SLAVE="$SIM_SLAVE" PORT="$SIM_PORT" SCRIPTS
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" unshare --mount --propagation private \
  bash "$WORK/inside.sh"
status=$?
[ "$status" -eq 0 ] && echo "window and zelmprog on one port: OK"
exit "$status"
