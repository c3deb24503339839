#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages as Debian builds them: dpkg-buildpackage on a clean
# copy of this tree (only the files of the source, no build folders), so the
# source package holds nothing else and this tree gets no debian/ leftovers.
# Usage: make-deb.sh OUT_DIR [dpkg-buildpackage options...]
#   (default options: -us -uc, a source and binary build)
# Prints the paths of what it made; the build's output is in OUT_DIR/build.log.
# DEB_BUILD_OPTIONS is honoured; parallel=N is added when it has none.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: make-deb.sh OUT_DIR [dpkg-buildpackage options...]" >&2
  exit 2
fi
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=$1
shift
[ $# -gt 0 ] || set -- -us -uc
for tool in dpkg-buildpackage dpkg-parsechangelog dh; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-deb.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
VERSION=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)
NAME=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Source)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
TREE=$OUT/$NAME-$VERSION
rm -rf "$TREE"
rm -f "$OUT"/*.deb "$OUT"/*.ddeb "$OUT"/*.changes "$OUT"/*.buildinfo "$OUT"/*.dsc \
  "$OUT"/*.tar.* "$OUT/build.log"
mkdir -p "$TREE"
# The files of the source: git's list where this is a work tree (committed
# or not, without what .gitignore names), else all but the build folders.
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$SRC" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$TREE" -xf -
else
  tar -C "$SRC" --exclude='./build*' --exclude=./.git --exclude='./obj-*' \
    --exclude=./debian/.debhelper --exclude=./debian/tmp -cf - . | tar -C "$TREE" -xf -
fi

options=${DEB_BUILD_OPTIONS:-}
[[ " $options " == *" parallel="* ]] || options="$options parallel=$(nproc)"
export DEB_BUILD_OPTIONS=${options# }
echo "Building $NAME $VERSION in $OUT (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS; log: $OUT/build.log)"
if ! (cd "$TREE" && dpkg-buildpackage "$@") >"$OUT/build.log" 2>&1 </dev/null; then
  # The verbose log's last lines are long compile commands: the errors first.
  grep -E 'error:|Killed|\*\*\*' "$OUT/build.log" | tail -n 20 >&2
  tail -n 10 "$OUT/build.log" >&2
  echo "make-deb.sh: dpkg-buildpackage failed; the whole log is $OUT/build.log" >&2
  exit 1
fi
for file in "$OUT"/*.deb "$OUT"/*.dsc "$OUT"/*.changes; do
  [ -f "$file" ] || continue
  case $file in
    *.deb) echo "Package: $file" ;;
    *.dsc) echo "Source package: $file" ;;
    *.changes) echo "Changes: $file" ;;
  esac
done
