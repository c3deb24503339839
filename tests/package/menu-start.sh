#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window as the desktop menu starts it: the unpacked package's desktop
# entry's Exec command, with the package's bin folder first on PATH. It must
# work in its own folder under the XDG data directory, made on first use with
# an empty config.cfg, so no missing-file box blocks the start ("Program
# started" is logged only after config.cfg was read), and stay up until killed.
# Without the switch, from a shell, it works where it was started.
# Needs a display (run it under xvfb-run). Usage: menu-start.sh OUT_DIR
set -u
ROOT=$(cd "$1" && pwd)/root
DESKTOP=$ROOT/usr/share/applications/org.example.ZelmProgrammer.desktop
if [ -z "${DISPLAY:-}" ]; then
  echo "menu-start.sh: no display; run it under xvfb-run" >&2
  exit 1
fi
if [ ! -f "$DESKTOP" ]; then
  echo "FAIL: $DESKTOP is missing (Package.Build failed?)" >&2
  exit 1
fi
EXEC=$(sed -n 's/^Exec=//p' "$DESKTOP" | head -n 1)
# Field codes (%f, %U, ...) stand for files the menu passes; it passes none here.
read -r -a MENU_COMMAND <<<"$(sed 's/ %[a-zA-Z]//g' <<<"$EXEC")"
echo "Exec: $EXEC"

T=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
  fi
  rm -rf "$T"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# Starts COMMAND... in folder START with the environment set by ENV...; waits
# until FOLDER/log.txt says "Program started", then checks the process.
start_and_check() {
  local start=$1 folder=$2
  shift 2
  local -a envs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    envs+=("$1")
    shift
  done
  shift
  mkdir -p "$start"
  (cd "$start" && exec env "${envs[@]}" PATH="$ROOT/usr/bin:$PATH" "$@" >"$T/out.txt" 2>&1) &
  PID=$!
  local started=0
  for _ in $(seq 200); do
    if [ -f "$folder/log.txt" ] && grep -q "Program started" "$folder/log.txt"; then
      started=1
      break
    fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ $started -eq 0 ]; then
    fail "no \"Program started\" in $folder/log.txt (a box waiting, or the program ended)"
    cat "$T/out.txt" >&2
    ls -la "$folder" >&2 2>/dev/null
  fi
  if kill -0 "$PID" 2>/dev/null; then
    [ "$(readlink "/proc/$PID/cwd")" = "$folder" ] ||
      fail "works in $(readlink "/proc/$PID/cwd"), not $folder"
    kill "$PID"
    wait "$PID" 2>/dev/null
  else
    wait "$PID"
    fail "the program ended by itself (exit $?)"
    cat "$T/out.txt" >&2
  fi
  PID=""
  [ -f "$folder/config.cfg" ] || fail "no config.cfg in $folder"
  if [ "$folder" != "$start" ] && [ -n "$(ls -A "$start")" ]; then
    fail "left files where it was started: $(ls -A "$start")"
  fi
}

case_name="XDG_DATA_HOME set"
start_and_check "$T/a/start" "$T/a/data/zelmprogrammer" \
  HOME="$T/a/home" XDG_DATA_HOME="$T/a/data" -- "${MENU_COMMAND[@]}"
[ -s "$T/a/data/zelmprogrammer/config.cfg" ] && fail "config.cfg is not empty"
[ "$(stat -c %a "$T/a/data/zelmprogrammer")" = 700 ] || fail "the folder is not private"
[ -e "$T/a/home/.local" ] && fail "\$HOME/.local was made although XDG_DATA_HOME is set"

case_name="XDG_DATA_HOME unset"
start_and_check "$T/b/start" "$T/b/home/.local/share/zelmprogrammer" \
  -u XDG_DATA_HOME HOME="$T/b/home" -- "${MENU_COMMAND[@]}"

case_name="XDG_DATA_HOME relative (ignored)"
start_and_check "$T/c/start" "$T/c/home/.local/share/zelmprogrammer" \
  HOME="$T/c/home" XDG_DATA_HOME="relative/data" -- "${MENU_COMMAND[@]}"
[ -e "$T/c/start/relative" ] && fail "made a folder under the relative XDG_DATA_HOME"

case_name="second start keeps config.cfg"
mkdir -p "$T/d/data/zelmprogrammer"
printf 'kept\n' >"$T/d/data/zelmprogrammer/config.cfg"
start_and_check "$T/d/start" "$T/d/data/zelmprogrammer" \
  HOME="$T/d/home" XDG_DATA_HOME="$T/d/data" -- "${MENU_COMMAND[@]}"
[ "$(cat "$T/d/data/zelmprogrammer/config.cfg")" = kept ] || fail "config.cfg was changed"

case_name="started from a shell"
mkdir -p "$T/e/here"
: >"$T/e/here/config.cfg"
start_and_check "$T/e/here" "$T/e/here" \
  HOME="$T/e/home" XDG_DATA_HOME="$T/e/data" -- ZelmProgrammer
[ -e "$T/e/data" ] && fail "made the data folder without --data-folder"

# A data folder that cannot be made: the reason on stderr and in a "Fejl" box.
case_name="data folder cannot be made"
mkdir -p "$T/f/start"
: >"$T/f/data"
(cd "$T/f/start" && exec env HOME="$T/f/home" XDG_DATA_HOME="$T/f/data" \
  PATH="$ROOT/usr/bin:$PATH" "${MENU_COMMAND[@]}" >"$T/out.txt" 2>&1) &
PID=$!
boxes=""
for _ in $(seq 200); do
  boxes=$(xwininfo -root -tree 2>/dev/null | grep -c '"Fejl"')
  [ "$boxes" -gt 0 ] && break
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
[ "$boxes" -gt 0 ] || fail "no \"Fejl\" box"
grep -q "Could not create the folder $T/f/data/zelmprogrammer: Not a directory" "$T/out.txt" ||
  fail "stderr lacks the reason: $(cat "$T/out.txt")"
kill -0 "$PID" 2>/dev/null || fail "the program ended instead of showing the box"
kill "$PID" 2>/dev/null
wait "$PID" 2>/dev/null
PID=""

[ "$failures" -eq 0 ] || exit 1
echo "menu start OK"
