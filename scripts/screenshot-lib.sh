# SPDX-License-Identifier: GPL-3.0-or-later
# What the screenshot scripts share: source this file, then
#   shot_setup NAME BUILD_DIR OUT.png
# checks the build, installs the picture tools that are missing and sets
# BUILD, OUT (both absolute), RUN (a temporary folder, the caller removes it)
# and SHOT_NAME; it also sources sim-lib.sh. The caller writes "$RUN/inside.sh",
# which runs on the display and may use shot_window and shot_take (it sources
# this file again through SHOT_LIB), then calls
#   shot_display WIDTHxHEIGHT
# which runs inside.sh under Xvfb with RUN, BUILD, OUT and PORT exported.

SHOT_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/screenshot-lib.sh

shot_setup() {
  SHOT_NAME=$1
  BUILD=$(cd "$2" && pwd)
  OUT=$3
  mkdir -p "$(dirname "$OUT")"
  OUT=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")
  for f in zelm-adapter-sim ZelmProgrammer; do
    if [ ! -x "$BUILD/$f" ]; then
      echo "$SHOT_NAME: $BUILD/$f is missing; build first" >&2
      exit 1
    fi
  done
  # xwd and convert take the picture, xdotool types and clicks.
  local missing=""
  command -v xwd >/dev/null || missing="$missing x11-apps"
  command -v convert >/dev/null || missing="$missing imagemagick"
  command -v xdotool >/dev/null || missing="$missing xdotool"
  command -v xvfb-run >/dev/null || missing="$missing xvfb xauth"
  if [ -n "$missing" ]; then
    local SUDO=sudo
    [ "$(id -u)" -eq 0 ] && SUDO=""
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086 # one word a package
    $SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
  fi
  RUN=$(mktemp -d)
  . "$(dirname "$SHOT_LIB")/sim-lib.sh"
}

# On the display: waits up to 10 s for a visible window that `xdotool search
# --onlyvisible ARGS...` finds and prints its id; prints why and returns 1
# when none comes.
shot_window() {
  local window=""
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible "$@" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    echo "$SHOT_NAME: the window did not come up" >&2
    return 1
  fi
  echo "$window"
}

# On the display: the whole screen into OUT, convert's options (a crop) applied.
shot_take() {
  xwd -root -silent | convert xwd:- "$@" "$OUT"
}

shot_display() {
  export RUN BUILD OUT SHOT_LIB SHOT_NAME
  export PORT="${PORT:-}"
  xvfb-run -a -s "-screen 0 ${1}x24 -noreset" bash "$RUN/inside.sh"
}
