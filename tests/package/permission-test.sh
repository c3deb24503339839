#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A user who may not open the adapter's port is told so, with the fix. Root
# is never refused by file modes, so the test (root only; it skips otherwise)
# runs the programs as nobody, on the simulated adapter's pseudo-terminal set
# to root:dialout 0660 as udev sets a USB-serial port.
#   zelmprog BUILD ZELMPROG  `zelmprog --port pts/N info`: exit 3, the text on stderr
#   window BUILD PROBE       inside a private mount namespace with the pty bound
#                            onto /dev/ttyUSB0: the real ZelmProgrammer logs the
#                            text and stays up; PROBE (a window test) reads the
#                            status line, at start-up and for the typed pts name
set -u
MODE=$1
BUILD=$(cd "$2" && pwd)
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
. "$SCRIPTS/sim-lib.sh"
PROGRAM=${3:-}
[ -n "$PROGRAM" ] && [ -e "$PROGRAM" ] && PROGRAM=$(realpath "$PROGRAM")
SKIP=77
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root, to drop to a user the port refuses"
  exit $SKIP
fi
if [ "$MODE" = zelmprog ] && [ ! -x "$PROGRAM" ]; then
  echo "SKIP: zelmprog is not built yet (src/cli)"
  exit $SKIP
fi
for need in setpriv unshare xvfb-run; do
  command -v "$need" >/dev/null || { echo "FAIL: $need is missing" >&2; exit 1; }
done
if ! getent group dialout >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "FAIL: this system has no dialout group or no user nobody" >&2
  exit 1
fi
# What every check below runs as: nobody, in no group but nogroup.
AS_NOBODY=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

WORK=$(mktemp -d)
chmod 755 "$WORK"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    stop_sim
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if ! start_sim "$BUILD" "$WORK/sim.err" --chip 89S52; then
  echo "FAIL: the simulated adapter did not start" >&2
  exit 1
fi
PORT=$SIM_PORT
SLAVE=$SIM_SLAVE
chown root:dialout "$SLAVE"
chmod 0660 "$SLAVE"
if "${AS_NOBODY[@]}" sh -c "exec 3<>'$SLAVE'" 2>/dev/null; then
  echo "FAIL: nobody may open $SLAVE; the test would prove nothing" >&2
  exit 1
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_fix_text() {
  local where=$1 text=$2
  for part in "Permission denied" "$SLAVE_NAME" "dialout" 'sudo usermod -aG dialout $USER' \
    "log out and in again"; do
    [[ $text == *"$part"* ]] || fail "$where lacks \"$part\""
  done
}

if [ "$MODE" = zelmprog ]; then
  SLAVE_NAME=$SLAVE
  cd "$WORK" || exit 1
  "${AS_NOBODY[@]}" "$PROGRAM" --port "$PORT" info >"$WORK/out" 2>"$WORK/err"
  rc=$?
  echo "zelmprog --port $PORT info as nobody: exit $rc; stderr:"
  cat "$WORK/err"
  [ $rc -eq 3 ] || fail "exit code $rc, not 3 (port error)"
  expect_fix_text "stderr" "$(cat "$WORK/err")"
  for file in "$WORK"/* "$WORK"/.[!.]*; do
    case ${file##*/} in
      port | sim.err | out | err | '*' | '.[!.]*') ;;
      *) fail "zelmprog left $file behind" ;;
    esac
  done
  [ "$failures" -eq 0 ] || exit 1
  echo "zelmprog permission text OK"
  exit 0
fi

if [ "$MODE" != window ] || [ ! -x "$PROGRAM" ] || [ ! -x "$BUILD/ZelmProgrammer" ]; then
  echo "usage: permission-test.sh zelmprog BUILD ZELMPROG | window BUILD PROBE" >&2
  exit 2
fi
mkdir "$WORK/olddev" "$WORK/program" "$WORK/probe"
: >"$WORK/program/config.cfg"
: >"$WORK/probe/config.cfg"
chown -R nobody:nogroup "$WORK/program" "$WORK/probe"

# Inside the namespace: a fresh /dev with only what the programs need and the
# pty as /dev/ttyUSB0; then, as nobody, a display of nobody's own.
cat >"$WORK/inside.sh" <<'INSIDE'
set -eu
bash "$SCRIPTS/private-dev.sh" "$WORK/olddev" "$SLAVE"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$WORK/probe" xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$WORK/as-nobody.sh"
INSIDE

cat >"$WORK/as-nobody.sh" <<'NOBODY'
set -u
rc=0
# The real program, started as a user starts it.
cd "$WORK/program"
"$BUILD/ZelmProgrammer" >"$WORK/probe/program.out" 2>&1 &
pid=$!
# Until the start-up's opening of /dev/ttyUSB0 has had its outcome logged.
for _ in $(seq 200); do
  grep -q -e "Could not open" -e "Port Opend" -e "not a serial port" log.txt 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
if kill -0 $pid 2>/dev/null; then
  kill $pid
  wait $pid 2>/dev/null
else
  echo "FAIL: ZelmProgrammer ended by itself" >&2
  cat "$WORK/probe/program.out" >&2
  rc=1
fi
# The status line, read from a window built the same way.
cd "$WORK/probe"
ZELM_DENIED_PORT=$PORT "$PROBE" || rc=1
exit $rc
NOBODY

export WORK BUILD SLAVE PORT SCRIPTS
export PROBE=$PROGRAM
unshare --mount --propagation private bash "$WORK/inside.sh"
rc=$?
[ $rc -eq 0 ] || fail "the window test as nobody failed (exit $rc)"
SLAVE_NAME=/dev/ttyUSB0
echo "log.txt of ZelmProgrammer started as nobody:"
cat "$WORK/program/log.txt"
log=$(cat "$WORK/program/log.txt" 2>/dev/null)
[[ $log == *"Program started"* ]] || fail "the program's log has no \"Program started\""
expect_fix_text "the program's log.txt" "$log"
[ "$failures" -eq 0 ] || exit 1
echo "window permission text OK"
