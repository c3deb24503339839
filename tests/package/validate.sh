#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed desktop entry, AppStream metadata, MIME type and man pages,
# checked by the tools that read them.
# Usage: validate.sh OUT_DIR
set -u
ROOT=$(cd "$1" && pwd)/root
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

for metainfo in "$SHARE"/metainfo/org.example.ZelmProgrammer.metainfo.xml \
  "$SHARE"/metainfo/org.example.zelmprog.metainfo.xml; do
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
  grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
    fail "$metainfo: no project_license GPL-3.0-or-later"
  # The devices of the udev rule, as modaliases.
  while read -r vendor product; do
    alias="usb:v${vendor^^}p${product^^}d*"
    grep -qF "<modalias>$alias</modalias>" "$metainfo" || fail "$metainfo lacks $alias"
  done < <(sed -n 's/^ATTRS{idVendor}=="\([0-9a-f]*\)", ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1 \2/p' \
    "$ROOT/lib/udev/rules.d/60-zelmprog.rules")
done
grep -q '^MimeType=text/x-ihex;$' "$desktop" || fail "the desktop entry names no text/x-ihex"

# The MIME type, as update-mime-database reads it, in a database of its own.
mime=$(mktemp -d)
mkdir -p "$mime/packages"
cp "$SHARE/mime/packages/zelmprogrammer.xml" "$mime/packages/"
if update-mime-database "$mime" >"$mime/err" 2>&1; then
  for glob in hex ihx ihex; do
    grep -qx "text/x-ihex:\*.$glob" "$mime/globs" || fail "no glob *.$glob for text/x-ihex"
  done
  [ -f "$mime/text/x-ihex.xml" ] || fail "update-mime-database made no text/x-ihex"
else
  fail "update-mime-database: $(cat "$mime/err")"
fi
rm -rf "$mime"
# The metadata names the desktop entry, which names the icon: all in the tree.
appstreamcli validate-tree --no-net "$ROOT" || fail "appstreamcli validate-tree"

pages=(ZelmProgrammer.1.gz zelm-adapter-sim.1.gz zelmprog.1.gz)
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
  # SEE ALSO names the other two pages and sdcc(1).
  see=$(MANWIDTH=200 man -l "$file" 2>/dev/null | sed -n '/^SEE ALSO/,$p' | tr -s ' \n' ' ')
  for other in ZelmProgrammer zelmprog zelm-adapter-sim sdcc; do
    [ "$other" = "$name" ] && continue
    [[ $see == *"$other(1)"* ]] || fail "the SEE ALSO of $page lacks $other(1): $see"
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "desktop entry, metadata, MIME type and man pages OK"
