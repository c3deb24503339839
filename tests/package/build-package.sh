#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the source and binary packages as `make deb` does: dpkg-buildpackage
# on a clean copy of the tree, the tests run inside it (dh_auto_test), N jobs.
# Unpacks both binary packages into OUT_DIR/root for the other package tests.
# Usage: build-package.sh OUT_DIR JOBS
set -eu
if [ $# -ne 2 ]; then
  echo "usage: build-package.sh OUT_DIR JOBS" >&2
  exit 2
fi
OUT=$1
JOBS=$2
SRC=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$OUT"
mkdir -p "$OUT"
start=$(date +%s)
# Without stdin, as CI runs it. On a shared machine (pid numbers reused
# within minutes) a stray signal meant for some other process can end a
# compiler: then, and only then, the build runs once more.
build() {
  DEB_BUILD_OPTIONS="parallel=$JOBS" "$SRC/scripts/make-deb.sh" "$OUT" -us -uc </dev/null \
    >"$OUT/made.txt" 2>"$OUT/made.err"
}
if ! build; then
  cat "$OUT/made.err" >&2
  if ! grep -q -E '\] (Terminated|Killed)$|Killed signal terminated program' "$OUT/build.log"; then
    exit 1
  fi
  echo "NOTE: a build process was killed by a signal from outside; building once more" >&2
  build || { cat "$OUT/made.err" >&2; exit 1; }
fi
cat "$OUT/made.txt"
echo "dpkg-buildpackage (source and binary, with the tests): $(($(date +%s) - start)) s"
mkdir -p "$OUT/root"
found=0
for deb in "$OUT"/zelmprog_*.deb "$OUT"/zelmprogrammer_*.deb; do
  [ -f "$deb" ] || continue
  dpkg-deb -x "$deb" "$OUT/root"
  found=$((found + 1))
done
if [ $found -ne 2 ]; then
  echo "FAIL: expected the packages zelmprog and zelmprogrammer in $OUT" >&2
  ls -l "$OUT" >&2
  exit 1
fi
# The tests ran inside the package build.
if ! grep -q "tests passed" "$OUT/build.log"; then
  echo "FAIL: no test run in the package build ($OUT/build.log)" >&2
  exit 1
fi
grep -E "tests passed|Total Test time" "$OUT/build.log"
