#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program against the simulated adapter, no hardware needed.
# Usage (from the repository root): scripts/demo.sh BUILD_DIR
set -eu

if [ $# -ne 1 ]; then
  echo "usage: scripts/demo.sh BUILD_DIR" >&2
  exit 2
fi
if [ ! -f CMakeLists.txt ] || [ ! -d examples ]; then
  echo "scripts/demo.sh: run it from the repository root" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
for f in zelm-adapter-sim ZelmProgrammer; do
  if [ ! -x "$BUILD/$f" ]; then
    echo "scripts/demo.sh: $BUILD/$f is missing; build first (make build)" >&2
    exit 1
  fi
done

# Everything the program writes (log.txt, tempDump, the .bin beside a loaded
# HEX file) stays in this directory, which git ignores.
RUN=examples/demo-run
mkdir -p "$RUN"
[ -f "$RUN/.gitignore" ] || echo '*' >"$RUN/.gitignore"
[ -f "$RUN/config.cfg" ] || : >"$RUN/config.cfg"

LOAD=()
if [ -f examples/blink.hex ]; then
  cp examples/blink.hex "$RUN/blink.hex"
  LOAD=(--load examples/blink.hex)
else
  echo "examples/blink.hex is missing: the simulated chip starts erased." >&2
fi

. "$(dirname "$0")/sim-lib.sh"
SIMERR=$(mktemp)
SIM_PID=""
cleanup() {
  stop_sim
  rm -f "$SIMERR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_sim "$BUILD" "$SIMERR" --chip 89S52 "${LOAD[@]}" --paced || exit 1
PORT=$SIM_PORT

LINE1="Type $PORT into the port box (top left) and press Enter, then click Detect chip"
LINE2="To load: blink.hex in the working directory ($RUN)"
[ ${#LOAD[@]} -eq 0 ] && LINE2="No HEX file to load: examples/blink.hex is missing"
WIDTH=${#LINE1}
[ ${#LINE2} -gt "$WIDTH" ] && WIDTH=${#LINE2}
BAR=$(printf '%*s' $((WIDTH + 4)) '' | tr ' ' '*')
echo
echo "$BAR"
printf '* %-*s *\n' "$WIDTH" "$LINE1"
printf '* %-*s *\n' "$WIDTH" "$LINE2"
echo "$BAR"
echo

(cd "$RUN" && "$BUILD/ZelmProgrammer")
