#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One version everywhere: CMake's project version in --version of all three
# programs, the man page footers, the AppStream releases, the About box
# (its text, compiled into the window), the package versions, the newest
# entries of debian/changelog and NEWS.
# Usage: versions.sh OUT_DIR VERSION
set -u
OUT=$(cd "$1" && pwd)
VERSION=$2
SRC=$(cd "$(dirname "$0")/../.." && pwd)
ROOT=$OUT/root
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
echo "project version: $VERSION"
for program in zelmprog ZelmProgrammer; do
  out=$("$ROOT/usr/bin/$program" --version 2>&1)
  echo "$program --version: $out"
  [ "$out" = "$program $VERSION" ] || fail "$program --version says \"$out\""
done
# The simulated adapter has no --version; its man page names the version.
for page in "$ROOT"/usr/share/man/man1/*.1.gz; do
  th=$(zcat "$page" | grep -m1 '^\.TH ')
  echo "${page##*/}: $th"
  [[ $th == *"\"ZelmProgrammer $VERSION\""* ]] || fail "${page##*/}: footer $th"
done
for xml in "$ROOT"/usr/share/metainfo/*.xml; do
  newest=$(grep -m1 -o '<release version="[^"]*" date="[^"]*"' "$xml")
  echo "${xml##*/}: $newest"
  [[ $newest == "<release version=\"$VERSION\" "* ]] || fail "${xml##*/}: newest release $newest"
done
# The About box's text is in the program.
grep -a -q "ZelmProgrammer $VERSION" "$ROOT/usr/bin/ZelmProgrammer" || fail "the About text lacks $VERSION"
grep -a -q "GPL-3.0-or-later" "$ROOT/usr/bin/ZelmProgrammer" || fail "the About text names no licence"
changelog=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)
echo "debian/changelog: $changelog"
[ "$changelog" = "$VERSION" ] || fail "debian/changelog's newest entry is $changelog"
# Both entries, newest first, each with its date.
versions=$(sed -n 's/^zelmprogrammer (\([^)]*\)) .*/\1/p' "$SRC/debian/changelog" | tr '\n' ' ')
echo "debian/changelog entries: $versions"
[[ $versions == "$VERSION 1.0.0 "* ]] || fail "debian/changelog versions: $versions"
stamps=()
while read -r line; do
  stamps+=("$(date -d "$line" +%s)")
done < <(sed -n 's/^ -- .*  \(.*\)$/\1/p' "$SRC/debian/changelog")
[ ${#stamps[@]} -ge 2 ] || fail "debian/changelog entries without dates"
for ((i = 1; i < ${#stamps[@]}; i++)); do
  [ "${stamps[i - 1]}" -gt "${stamps[i]}" ] || fail "debian/changelog is not newest first: ${stamps[*]}"
done
news=$(grep -m1 -E '^[0-9]+\.[0-9]+\.[0-9]+, ' "$SRC/NEWS")
echo "NEWS: $news"
[[ $news == "$VERSION, "* ]] || fail "NEWS begins with $news"
for deb in "$OUT"/zelmprog_*.deb "$OUT"/zelmprogrammer_*.deb; do
  v=$(dpkg-deb -f "$deb" Version)
  [ "$v" = "$VERSION" ] || fail "${deb##*/}: Version $v"
done
zcat "$ROOT/usr/share/doc/zelmprog/changelog.gz" | head -n 1 | grep -q "^zelmprogrammer ($VERSION) " ||
  fail "the installed changelog does not begin with $VERSION"
[ "$failures" -eq 0 ] || exit 1
echo "version $VERSION everywhere"
