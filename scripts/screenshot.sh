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
. "$(dirname "$0")/screenshot-lib.sh"
shot_setup scripts/screenshot.sh "$1" "$2"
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
. "$SHOT_LIB"
cd "$RUN"
"$BUILD/ZelmProgrammer" >"$RUN/program.out" 2>&1 &
PROGRAM=$!
if ! WINDOW=$(shot_window --class ZelmProgrammer); then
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
shot_take -crop 900x400+0+0 +repage
kill "$PROGRAM"
wait "$PROGRAM" 2>/dev/null || true
EOF
shot_display 1024x600
echo "$OUT"
