#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed desktop entry, AppStream metadata and man pages, checked by
# the tools that read them.
# Usage: validate.sh OUT_DIR ZELMPROG_BUILT(0|1)
set -u
ROOT=$(cd "$1" && pwd)/root
ZELMPROG_BUILT=$2
SHARE=$ROOT/usr/share
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

desktop=$SHARE/applications/org.example.ZelmProgrammer.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate says: $out"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$SHARE/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg for the entry"

metainfo=$SHARE/metainfo/org.example.ZelmProgrammer.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The metadata names the desktop entry, which names the icon: all in the tree.
appstreamcli validate-tree --no-net "$ROOT" || fail "appstreamcli validate-tree"

pages=(ZelmProgrammer.1.gz zelm-adapter-sim.1.gz)
if [ -f "$SHARE/man/man1/zelmprog.1.gz" ]; then
  pages+=(zelmprog.1.gz)
elif [ "$ZELMPROG_BUILT" = 1 ]; then
  fail "zelmprog is built but has no man page"
fi
for page in "${pages[@]}"; do
  file=$SHARE/man/man1/$page
  if [ ! -f "$file" ]; then
    fail "$page is not installed"
    continue
  fi
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  name=${page%.1.gz}
  MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "man $page shows no NAME"
  MANWIDTH=80 man -l "$file" 2>/dev/null | sed -n '/^NAME/{n;p}' | grep -q "$name" ||
    fail "the NAME of $page does not name $name"
done

[ "$failures" -eq 0 ] || exit 1
if [ ! -f "$SHARE/man/man1/zelmprog.1.gz" ]; then
  echo "SKIP: checked all but zelmprog.1, which zelmprog (src/cli, not built yet) brings"
  exit 77
fi
echo "desktop entry, metadata and man pages OK"
