#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The packages' own as-installed tests (debian/tests), as Debian runs them:
# autopkgtest with the null runner on the packages built in OUT_DIR, so that
# they are installed on this machine; removed again afterwards unless they
# were installed before. Root only (77 otherwise).
# Usage: autopkgtest.sh OUT_DIR
set -u
OUT=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: autopkgtest with the null runner installs the packages: root only"
  exit 77
fi
if ! command -v autopkgtest >/dev/null; then
  echo "FAIL: autopkgtest is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
debs=$(ls "$OUT"/zelmprog_*.deb "$OUT"/zelmprogrammer_*.deb 2>/dev/null)
dsc=$(ls "$OUT"/*.dsc 2>/dev/null | head -n1)
if [ -z "$debs" ] || [ -z "$dsc" ]; then
  echo "FAIL: no packages or source package in $OUT" >&2
  exit 1
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
had=""
for p in zelmprog zelmprogrammer; do installed "$p" && had="$had $p"; done
results=$OUT/autopkgtest
rm -rf "$results"
# shellcheck disable=SC2086
autopkgtest --output-dir "$results" $debs "$dsc" -- null </dev/null
rc=$?
if [ -z "$had" ]; then
  DEBIAN_FRONTEND=noninteractive dpkg -r zelmprogrammer zelmprog >/dev/null 2>&1 </dev/null
fi
echo "--- summary"
cat "$results/summary" 2>/dev/null
# 0: every test passed; 2: some skipped, none failed.
if [ $rc -ne 0 ] && [ $rc -ne 2 ]; then
  echo "FAIL: autopkgtest exit $rc" >&2
  exit 1
fi
grep -q "zelmprog-sim *PASS" "$results/summary" || { echo "FAIL: zelmprog-sim did not pass" >&2; exit 1; }
echo "autopkgtest: the packages' tests pass as installed"
