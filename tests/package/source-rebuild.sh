#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The source package unpacks (dpkg-source -x) and builds again (-b), with
# DEB_BUILD_OPTIONS=nocheck noopt: no test runs, dpkg-buildflags' -O0 is the
# only optimisation flag, and the same files land in the same packages.
# Usage: source-rebuild.sh OUT_DIR JOBS
set -u
OUT=$(cd "$1" && pwd)
JOBS=$2
DSC=$(ls "$OUT"/*.dsc 2>/dev/null | head -n 1)
if [ -z "$DSC" ]; then
  echo "no source package in $OUT (Package.Build failed?)" >&2
  exit 1
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
AGAIN=$OUT/again
rm -rf "$AGAIN"
mkdir -p "$AGAIN"
cd "$AGAIN" || exit 1
if ! dpkg-source -x "$DSC" src >dpkg-source.log 2>&1; then
  cat dpkg-source.log >&2
  echo "FAIL: dpkg-source -x $DSC" >&2
  exit 1
fi
start=$(date +%s)
rebuild() {
  (cd src && DEB_BUILD_OPTIONS="nocheck noopt parallel=$JOBS" dpkg-buildpackage -us -uc -b) \
    >build.log 2>&1 </dev/null
}
# Once more only when a stray signal from outside ended a compiler.
rc=0
rebuild || rc=$?
if [ $rc -ne 0 ] && grep -q -E '\] (Terminated|Killed)$|Killed signal terminated program' build.log; then
  echo "NOTE: a build process was killed by a signal from outside; building once more" >&2
  rc=0
  rebuild || rc=$?
fi
if [ $rc -ne 0 ]; then
  grep -E 'error:|Killed|\*\*\*' build.log | tail -n 20 >&2
  tail -n 10 build.log >&2
  echo "FAIL: dpkg-buildpackage -b on the unpacked source (log: $AGAIN/build.log)" >&2
  exit 1
fi
echo "dpkg-buildpackage -b from the source package (nocheck noopt): $(($(date +%s) - start)) s"

grep -q -e "tests passed" -e "Test project" build.log && fail "nocheck, yet tests ran"
compiles=$(grep -E '/c\+\+ |/g\+\+ ' build.log | grep -e ' -c ')
[ -n "$compiles" ] || fail "no compile command in the log (CMAKE_VERBOSE_MAKEFILE?)"
grep -q -- ' -O0 ' <<<"$compiles" || fail "noopt: no -O0 in the compile commands"
if grep -E -- ' -O[1-3s]( |$)' <<<"$compiles" | head -n 3 | grep .; then
  fail "noopt: an optimisation flag besides -O0"
fi
# The first build used dpkg-buildflags' -O2, and nothing after it.
first=$(grep -E '/c\+\+ |/g\+\+ ' "$OUT/build.log" | grep -e ' -c ')
grep -q -- ' -O2 ' <<<"$first" || fail "the first build has no -O2"
grep -E -- ' -O3( |$)' <<<"$first" | head -n 3 | grep . && fail "-O3 in the first build"

for name in zelmprog zelmprogrammer; do
  a=$(ls "$OUT"/${name}_*.deb) b=$(ls "$AGAIN"/${name}_*.deb)
  if [ ! -f "$b" ]; then
    fail "the rebuild made no $name package"
    continue
  fi
  diff <(dpkg-deb -c "$a" | awk '{print $1, $2, $6}') <(dpkg-deb -c "$b" | awk '{print $1, $2, $6}') ||
    fail "$name: the rebuild's files differ"
  # The packages depended on; -O0 may ask for other symbol versions of them.
  deps() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | sort; }
  diff <(deps "$a") <(deps "$b") || fail "$name: the rebuild depends on other packages"
done
[ "$failures" -eq 0 ] || exit 1
echo "the source package builds again"
