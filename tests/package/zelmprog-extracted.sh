#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# zelmprog as the package installs it: run from the unpacked root, with the
# library path pointed there too, against the in-process simulated adapter.
# Usage: zelmprog-extracted.sh OUT_DIR VERSION
set -u
ROOT=$(cd "$1" && pwd)/root
VERSION=$2
ZELMPROG=$ROOT/usr/bin/zelmprog
if [ ! -x "$ZELMPROG" ]; then
  echo "SKIP: the package holds no zelmprog yet (src/cli is not built)"
  exit 77
fi
export LD_LIBRARY_PATH=$ROOT/usr/lib:$ROOT/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ldd "$ZELMPROG" | grep -q 'not found'; then
  fail "libraries missing: $(ldd "$ZELMPROG" | grep 'not found')"
fi

out=$("$ZELMPROG" --version 2>&1)
rc=$?
echo "zelmprog --version: exit $rc: $out"
[ $rc -eq 0 ] || fail "--version exits $rc"
[[ $out == *"$VERSION"* ]] || fail "--version does not name version $VERSION"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$(cd "$work" && "$ZELMPROG" --port sim:89S52 info 2>&1)
rc=$?
echo "zelmprog --port sim:89S52 info: exit $rc:"
echo "$out"
[ $rc -eq 0 ] || fail "info exits $rc"
[[ $out == *89S52* ]] || fail "info does not name the AT89S52"
[[ $out == *Atmel* ]] || fail "info does not name the maker"
# Without --log, zelmprog leaves no log behind.
[ -z "$(ls -A "$work")" ] || fail "info left files in its working folder: $(ls -A "$work")"

[ "$failures" -eq 0 ] || exit 1
echo "zelmprog from the package OK"
