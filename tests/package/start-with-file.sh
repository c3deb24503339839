#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A start with a file, as a file manager makes it through the menu entry's
# %f: the window loads the file as File > Load does (the HEX file converted,
# its image written beside it), a relative name taken from the folder it was
# started in, also with --data-folder, which changes the working folder.
# Needs a display (run it under xvfb-run). Usage: start-with-file.sh PROGRAM DESKTOP_FILE
set -u
PROGRAM=$(realpath "$1")
DESKTOP=$2
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  echo "start-with-file.sh: no display; run it under xvfb-run" >&2
  exit 1
fi
failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
T=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

case_name="desktop entry"
grep -q '^Exec=ZelmProgrammer --data-folder %f$' "$DESKTOP" || fail "Exec takes no file: $(grep ^Exec= "$DESKTOP")"
grep -q '^MimeType=.*text/x-ihex;' "$DESKTOP" || fail "MimeType lacks text/x-ihex"

# start FOLDER LOGFOLDER ARGS...: waits until LOGFOLDER/log.txt names the
# image written from the file, then ends the program.
start() {
  local folder=$1 logs=$2
  shift 2
  (cd "$folder" && exec env HOME="$T/home" XDG_DATA_HOME="$T/data" "$PROGRAM" "$@" >"$T/out.txt" 2>&1) &
  PID=$!
  local done=0
  for _ in $(seq 300); do
    if grep -q "written from" "$logs/log.txt" 2>/dev/null; then
      done=1
      break
    fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  [ $done -eq 1 ] || { fail "no load in $logs/log.txt"; cat "$T/out.txt" "$logs/log.txt" >&2 2>/dev/null; }
  kill -0 "$PID" 2>/dev/null || fail "the program ended by itself"
  kill "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  PID=""
}

case_name="relative name"
mkdir -p "$T/a"
: >"$T/a/config.cfg"
cp "$SRC/examples/blink.hex" "$T/a/"
start "$T/a" "$T/a" blink.hex
grep -q "FilePath $T/a/blink.hex" "$T/a/log.txt" || fail "log.txt lacks \"FilePath $T/a/blink.hex\""
grep -q "Image $T/a/blink.bin written from $T/a/blink.hex" "$T/a/log.txt" ||
  fail "log.txt lacks the image line: $(cat "$T/a/log.txt")"
[ -s "$T/a/blink.bin" ] || fail "no image blink.bin beside the HEX file"

case_name="--data-folder and a relative name"
mkdir -p "$T/b/files"
cp "$SRC/examples/blink.hex" "$T/b/files/"
start "$T/b" "$T/data/zelmprogrammer" --data-folder files/blink.hex
grep -q "FilePath $T/b/files/blink.hex" "$T/data/zelmprogrammer/log.txt" ||
  fail "log.txt lacks \"FilePath $T/b/files/blink.hex\""
[ -s "$T/b/files/blink.bin" ] || fail "no image beside the HEX file"

[ "$failures" -eq 0 ] || exit 1
echo "start with a file OK"
