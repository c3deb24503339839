#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Both packages install together on this machine with `apt install ./...deb`,
# the programs run from /usr/bin, the menu entry and the HEX type are known,
# and `apt remove` (then purge) leaves none of their files. The packages are
# removed again whatever happens; a machine that has them already is left
# alone (skip). Root only. Usage: install-test.sh OUT_DIR VERSION
set -u
OUT=$(cd "$1" && pwd)
VERSION=$2
SKIP=77
CLI_DEB=$(ls "$OUT"/zelmprog_*.deb 2>/dev/null | head -n 1)
GUI_DEB=$(ls "$OUT"/zelmprogrammer_*.deb 2>/dev/null | head -n 1)
if [ -z "$CLI_DEB" ] || [ -z "$GUI_DEB" ]; then
  echo "the packages are not in $OUT (Package.Build failed?)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing packages needs root"
  exit $SKIP
fi
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^[ih]'; }
for name in zelmprog zelmprogrammer; do
  if installed "$name"; then
    echo "SKIP: $name is installed on this machine already; the test leaves it alone"
    exit $SKIP
  fi
done
export DEBIAN_FRONTEND=noninteractive
# Another package operation on this machine: wait for its lock.
APT=(apt-get -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
WORK=$(mktemp -d)
chmod 755 "$WORK"
removed=0
cleanup() {
  if [ $removed -eq 0 ]; then
    "${APT[@]}" purge zelmprogrammer zelmprog </dev/null >>"$WORK/apt.log" 2>&1 ||
      dpkg --purge zelmprogrammer zelmprog >>"$WORK/apt.log" 2>&1
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

files=$( (dpkg-deb -c "$CLI_DEB"; dpkg-deb -c "$GUI_DEB") | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
# apt wants a path that is not a bare name; the packages' own Depends are
# met from the archive's packages already on this machine (no download).
if ! apt install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$CLI_DEB" "$GUI_DEB" \
  </dev/null >"$WORK/apt.log" 2>&1; then
  cat "$WORK/apt.log" >&2
  echo "FAIL: apt install ./zelmprog ./zelmprogrammer" >&2
  exit 1
fi
grep -E '^(Setting up|Unpacking) zelmprog' "$WORK/apt.log"
for name in zelmprog zelmprogrammer; do
  v=$(dpkg-query -W -f='${Version}' "$name")
  [ "$v" = "$VERSION" ] || fail "$name $v installed, not $VERSION"
done
for program in zelmprog ZelmProgrammer; do
  out=$("/usr/bin/$program" --version 2>&1) || fail "/usr/bin/$program --version fails"
  [ "$out" = "$program $VERSION" ] || fail "/usr/bin/$program --version: $out"
done
[ "$(command -v zelmprog)" = /usr/bin/zelmprog ] || fail "zelmprog on PATH is $(command -v zelmprog)"
# zelmprog against the simulated adapter, as a user would try it.
out=$(cd "$WORK" && /usr/bin/zelmprog --port sim:89S52 info 2>&1) || fail "zelmprog --port sim:89S52 info: $out"
[[ $out == *89S52* ]] || fail "zelmprog info names no 89S52: $out"
# The simulated adapter program starts and makes its pseudo-terminal.
/usr/bin/zelm-adapter-sim --chip 89S52 >"$WORK/sim.out" 2>&1 &
sim=$!
for _ in $(seq 50); do
  grep -q pts "$WORK/sim.out" && break
  sleep 0.1
done
grep -q pts "$WORK/sim.out" || fail "/usr/bin/zelm-adapter-sim printed no port: $(cat "$WORK/sim.out")"
kill $sim 2>/dev/null
wait $sim 2>/dev/null
man -w zelmprog >/dev/null 2>&1 || fail "man zelmprog finds no page"
[ -f /lib/udev/rules.d/60-zelmprog.rules ] || fail "no /lib/udev/rules.d/60-zelmprog.rules"
# shared-mime-info's trigger knows the HEX type now; the desktop database
# names the window for it.
if [ -x /usr/bin/update-mime-database ]; then
  grep -q '^text/x-ihex:\*\.hex$' /usr/share/mime/globs || fail "the MIME database lacks text/x-ihex for *.hex"
fi
if [ -f /usr/share/applications/mimeinfo.cache ]; then
  grep -q '^text/x-ihex=.*org.example.ZelmProgrammer.desktop' /usr/share/applications/mimeinfo.cache ||
    fail "mimeinfo.cache does not name the window for text/x-ihex"
fi

if ! apt-get remove -y -q -o DPkg::Lock::Timeout=600 zelmprogrammer zelmprog </dev/null >>"$WORK/apt.log" 2>&1; then
  tail -n 20 "$WORK/apt.log" >&2
  fail "apt remove"
fi
for name in zelmprog zelmprogrammer; do
  installed "$name" && fail "$name is still installed after apt remove"
done
left=""
for file in $files; do
  [ -e "$file" ] && left="$left $file"
done
[ -z "$left" ] || fail "apt remove left:$left"
# Nothing of them in dpkg's state either after a purge (no conffiles: none kept).
"${APT[@]}" purge zelmprogrammer zelmprog </dev/null >>"$WORK/apt.log" 2>&1
removed=1
for name in zelmprog zelmprogrammer; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^[a-z]' &&
    dpkg-query -W -f='${db:Status-Abbrev}' "$name" | grep -qv '^un' &&
    fail "$name is known to dpkg after purge: $(dpkg-query -W -f='${db:Status-Abbrev}' "$name")"
done
if [ -x /usr/bin/update-mime-database ]; then
  grep -q 'text/x-ihex' /usr/share/mime/globs && fail "text/x-ihex is still in the MIME database"
fi
[ "$failures" -eq 0 ] || exit 1
echo "install, run, remove OK"
