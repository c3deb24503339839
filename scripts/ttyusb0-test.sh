#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window's start-up with an adapter at /dev/ttyUSB0, without one plugged
# in: the simulated adapter's pty is bind-mounted onto /dev/ttyUSB0 inside a
# private mount namespace, so nothing shows in the real /dev. Root only; skips
# otherwise. Usage (from the repository root): scripts/ttyusb0-test.sh BUILD_DIR
set -eu

if [ $# -ne 1 ]; then
  echo "usage: scripts/ttyusb0-test.sh BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/ttyusb0-test.sh: skipped, needs root for a mount namespace"
  exit 77
fi
for f in zelm-adapter-sim test_window; do
  if [ ! -x "$BUILD/$f" ]; then
    echo "scripts/ttyusb0-test.sh: $BUILD/$f is missing; build first" >&2
    exit 1
  fi
done

SCRIPTS=$(cd "$(dirname "$0")" && pwd)
. "$SCRIPTS/sim-lib.sh"
WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  stop_sim
  rm -rf "$WORK"
}
trap cleanup EXIT

if ! start_sim "$BUILD" "$WORK/sim.err" --chip 89S52; then
  echo "scripts/ttyusb0-test.sh: no simulated adapter" >&2
  exit 1
fi
SLAVE=$SIM_SLAVE
mkdir "$WORK/olddev"

# Inside the namespace: a fresh /dev with only what the test needs.
cat >"$WORK/inside.sh" <<'INSIDE'
set -eu
bash "$SCRIPTS/private-dev.sh" "$WORK/olddev" "$SLAVE"
ZELM_TTYUSB0_NAMESPACE=1 "$BUILD/test_window" --gtest_filter='TtyUsb0.*'
INSIDE
export WORK BUILD SLAVE SCRIPTS
set +e
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" unshare --mount --propagation private \
  bash "$WORK/inside.sh" 2>&1 | tee "$WORK/out"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"
# A pass must mean the test ran: none filtered out, none skipped.
if ! grep -q '^\[       OK \] TtyUsb0\.' "$WORK/out" || grep -q '^\[  SKIPPED \]' "$WORK/out"; then
  echo "scripts/ttyusb0-test.sh: the TtyUsb0 test did not run" >&2
  exit 1
fi
