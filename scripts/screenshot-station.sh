#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A screenshot of the station window mid-run: the program under Xvfb (with
# openbox when it is installed, as a desktop frames it) with a job file
# naming TILES paced simulated adapters (8 unless given), started with F5.
# Environment: IMAGE_BYTES (3000), WAIT seconds before the picture (6), and
# FAIL_TILES, tile numbers whose adapter goes mute mid-write ("3 7"); VIEW=1
# for the full-screen operator view (F11).
# Usage (from the repository root):
#   scripts/screenshot-station.sh BUILD_DIR OUT.png [WIDTHxHEIGHT [TILES]]
set -eu

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: scripts/screenshot-station.sh BUILD_DIR OUT.png [WIDTHxHEIGHT [TILES]]" >&2
  exit 2
fi
SCREEN=${3:-1280x960}
TILES=${4:-8}
case "$SCREEN" in *[!0-9x]* | x* | *x) echo "bad screen size: $SCREEN" >&2; exit 2 ;; esac
case "$TILES" in '' | *[!0-9]*) echo "bad tile count: $TILES" >&2; exit 2 ;; esac
. "$(dirname "$0")/screenshot-lib.sh"
shot_setup scripts/screenshot-station.sh "$1" "$2"
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT

PORTS=""
for i in $(seq "$TILES"); do
  FAULT=""
  for f in ${FAIL_TILES:-}; do [ "$f" = "$i" ] && FAULT="--fault mute-after 60"; done
  # shellcheck disable=SC2086 # FAULT is two words or none
  start_sim "$BUILD" "$RUN/sim$i.err" --chip 89S52 --paced $FAULT || exit 1
  PIDS="$PIDS $SIM_PID"
  PORTS="$PORTS\"$SIM_SLAVE\", "
done
: >"$RUN/config.cfg"
head -c "${IMAGE_BYTES:-3000}" /dev/urandom >"$RUN/firmware.bin"
SUM=$(sha256sum "$RUN/firmware.bin" | cut -d' ' -f1)
cat >"$RUN/bench.toml" <<EOF
image = "firmware.bin"
image_sha256 = "$SUM"
chip = "89S52"
records = "records.sqlite"
ports = [${PORTS%, }]
[serial]
start = 1000
at = 0x0FFC
EOF

cat >"$RUN/inside.sh" <<'EOF'
set -eu
. "$SHOT_LIB"
cd "$RUN"
WM=""
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  WM=$!
  sleep 1
fi
XDG_DATA_HOME="$RUN/data" "$BUILD/ZelmProgrammer" --station bench.toml >"$RUN/program.out" 2>&1 &
PROGRAM=$!
if ! WINDOW=$(shot_window --name "ZelmProgrammer Station"); then
  cat "$RUN/program.out" >&2
  kill "$PROGRAM" || true
  exit 1
fi
sleep 1.5
# Start, as the operator's key does.
xdotool windowactivate --sync "$WINDOW" 2>/dev/null || xdotool windowfocus "$WINDOW"
xdotool key F5
[ "${VIEW:-0}" = 1 ] && xdotool key F11
# The pointer out of the way: no tooltip in the picture.
xdotool mousemove 0 0
sleep ${WAIT:-6}
shot_take
kill "$PROGRAM"
wait "$PROGRAM" 2>/dev/null || true
[ -z "$WM" ] || kill "$WM"
EOF
shot_display "$SCREEN"
echo "$OUT"
