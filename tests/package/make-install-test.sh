#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `sudo make install` after a user's `make`: root installs what the user
# built and leaves the build as it found it: no file of root's in it, no
# configure step, no package installer (a stand-in for scripts/install-deps.sh
# that would leave a mark), and the user's next `make build` works.
# Root only (the user is nobody). Usage: make-install-test.sh JOBS
set -u
JOBS=$1
SKIP=77
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root, to install as root into a user's build"
  exit $SKIP
fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
chmod 755 "$T"
mkdir -p "$T/src" "$T/home"
tar -C "$SRC" --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$T/src" -xf -
chown -R nobody:nogroup "$T/src" "$T/home"
AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$T/home")
# The window is not needed to show it; the package tests would build packages.
FLAGS=(BUILD=build JOBS="$JOBS" "CMAKE_FLAGS=-DZELM_GUI=OFF -DZELM_PACKAGE_TESTS=OFF")
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

user_build() { "${AS_USER[@]}" make -C "$T/src" build "${FLAGS[@]}" >"$T/build1.log" 2>&1 </dev/null; }
rc=0
user_build || rc=$?
# Once more only when a stray signal from outside (pid numbers are reused
# quickly on a busy machine) ended a compiler.
if [ $rc -ne 0 ] && grep -q -E '\] (Terminated|Killed)$|Killed signal terminated program' "$T/build1.log"; then
  echo "NOTE: a build process was killed by a signal from outside; building once more" >&2
  rc=0
  user_build || rc=$?
fi
if [ $rc -ne 0 ]; then
  grep -E 'error:|Killed|\*\*\*' "$T/build1.log" | tail -n 20 >&2
  tail -n 10 "$T/build1.log" >&2
  echo "FAIL: the user's make build" >&2
  exit 1
fi
cp -p "$T/src/scripts/install-deps.sh" "$T/install-deps.sh.real"
printf '#!/bin/sh\ntouch "%s/deps-ran"\nexit 0\n' "$T" >"$T/src/scripts/install-deps.sh"
cache_before=$(stat -c %Y "$T/src/build/CMakeCache.txt")

if ! make -C "$T/src" install "${FLAGS[@]}" PREFIX="$T/prefix" >"$T/install.log" 2>&1 </dev/null; then
  cat "$T/install.log" >&2
  fail "make install as root"
fi
cat "$T/install.log"
[ -x "$T/prefix/bin/zelmprog" ] || fail "make install put no bin/zelmprog into the prefix"
[ -x "$T/prefix/bin/zelm-adapter-sim" ] || fail "make install put no bin/zelm-adapter-sim into the prefix"
[ -f "$T/prefix/share/man/man1/zelmprog.1" ] || fail "make install put no zelmprog.1 into the prefix"
[ -e "$T/deps-ran" ] && fail "make install ran the package installer (scripts/install-deps.sh)"
[ "$(stat -c %Y "$T/src/build/CMakeCache.txt")" = "$cache_before" ] || fail "make install ran the configure step"
rootfiles=$(find "$T/src" -uid 0 | head -n 20)
[ -z "$rootfiles" ] || fail "root's files in the user's tree: $(find "$T/src" -uid 0 | wc -l): $rootfiles"

cp -p "$T/install-deps.sh.real" "$T/src/scripts/install-deps.sh"
if ! "${AS_USER[@]}" make -C "$T/src" build "${FLAGS[@]}" >"$T/build2.log" 2>&1 </dev/null; then
  tail -n 30 "$T/build2.log" >&2
  fail "the user's next make build fails"
fi
[ "$failures" -eq 0 ] || exit 1
echo "make install as root left the user's build usable"
