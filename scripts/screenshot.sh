#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A screenshot of the main window: the program under Xvfb with the simulated
# adapter typed into the port box and a chip detected.
# Usage (from the repository root): scripts/screenshot.sh BUILD_DIR OUT.png
set -eu

if [ $# -ne 2 ]; then
  echo "usage: scripts/screenshot.sh BUILD_DIR OUT.png" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
OUT=$2
mkdir -p "$(dirname "$OUT")"
OUT=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")
for f in zelm-adapter-sim ZelmProgrammer; do
  if [ ! -x "$BUILD/$f" ]; then
    echo "scripts/screenshot.sh: $BUILD/$f is missing; build first" >&2
    exit 1
  fi
done

# xwd and convert take the picture, xdotool types and clicks.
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
SIM_PID=""
cleanup() {
  stop_sim
  rm -rf "$RUN"
}
trap cleanup EXIT

start_sim "$BUILD" "$RUN/sim.err" --chip 89S52 || exit 1
PORT=$SIM_PORT
: >"$RUN/config.cfg"

# Runs inside Xvfb: start the program, detect, take the picture.
cat >"$RUN/inside.sh" <<'EOF'
set -eu
cd "$RUN"
"$BUILD/ZelmProgrammer" >"$RUN/program.out" 2>&1 &
PROGRAM=$!
WINDOW=""
for _ in $(seq 100); do
  WINDOW=$(xdotool search --onlyvisible --class ZelmProgrammer 2>/dev/null | head -n 1 || true)
  [ -n "$WINDOW" ] && break
  sleep 0.1
done
if [ -z "$WINDOW" ]; then
  echo "scripts/screenshot.sh: the window did not come up" >&2
  kill "$PROGRAM" || true
  exit 1
fi
xdotool windowmove "$WINDOW" 0 0
sleep 0.5
# The port box has the focus at start; select its text and type the port.
xdotool windowfocus --sync "$WINDOW"
xdotool key --window "$WINDOW" ctrl+a
xdotool type --window "$WINDOW" --delay 20 "$PORT"
xdotool key --window "$WINDOW" Return
sleep 0.5
# "Detect chip": 10,250 in the client area, under a menu bar of about 25 pixels.
xdotool mousemove --window "$WINDOW" 40 290 click 1
sleep 1.5
xwd -root -silent | convert xwd:- -crop 900x400+0+0 +repage "$OUT"
kill "$PROGRAM"
wait "$PROGRAM" 2>/dev/null || true
EOF
export RUN BUILD PORT OUT
xvfb-run -a -s "-screen 0 1024x600x24 -noreset" bash "$RUN/inside.sh"
echo "$OUT"
