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
BUILD=$(cd "$1" && pwd)
OUT=$2
SCREEN=${3:-1280x960}
TILES=${4:-8}
case "$SCREEN" in *[!0-9x]* | x* | *x) echo "bad screen size: $SCREEN" >&2; exit 2 ;; esac
case "$TILES" in '' | *[!0-9]*) echo "bad tile count: $TILES" >&2; exit 2 ;; esac
mkdir -p "$(dirname "$OUT")"
OUT=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")
for f in zelm-adapter-sim ZelmProgrammer; do
  if [ ! -x "$BUILD/$f" ]; then
    echo "scripts/screenshot-station.sh: $BUILD/$f is missing; build first" >&2
    exit 1
  fi
done
missing=""
command -v xwd >/dev/null || missing="$missing x11-apps"
command -v convert >/dev/null || missing="$missing imagemagick"
command -v xdotool >/dev/null || missing="$missing xdotool"
command -v xvfb-run >/dev/null || missing="$missing xvfb xauth"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
fi

RUN=$(mktemp -d)
. "$(dirname "$0")/sim-lib.sh"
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
cd "$RUN"
WM=""
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  WM=$!
  sleep 1
fi
XDG_DATA_HOME="$RUN/data" "$BUILD/ZelmProgrammer" --station bench.toml >"$RUN/program.out" 2>&1 &
PROGRAM=$!
WINDOW=""
for _ in $(seq 100); do
  WINDOW=$(xdotool search --onlyvisible --name "ZelmProgrammer Station" 2>/dev/null | head -n 1 || true)
  [ -n "$WINDOW" ] && break
  sleep 0.1
done
if [ -z "$WINDOW" ]; then
  echo "scripts/screenshot-station.sh: the window did not come up" >&2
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
xwd -root -silent | convert xwd:- "$OUT"
kill "$PROGRAM"
wait "$PROGRAM" 2>/dev/null || true
[ -z "$WM" ] || kill "$WM"
EOF
export RUN BUILD OUT
xvfb-run -a -s "-screen 0 ${SCREEN}x24 -noreset" bash "$RUN/inside.sh"
echo "$OUT"
