#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian package from an existing build's binaries (cpack runs the
# install rules into a staging folder; nothing is compiled again) and unpacks
# it, for the other package tests.
# Usage: build-package.sh BUILD_DIR OUT_DIR -> OUT_DIR/*.deb, OUT_DIR/root/
set -eu
if [ $# -ne 2 ]; then
  echo "usage: build-package.sh BUILD_DIR OUT_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
OUT=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
rm -rf "$OUT"
mkdir -p "$OUT"
if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT" >"$OUT/cpack.log" 2>&1; then
  cat "$OUT/cpack.log" >&2
  exit 1
fi
DEB=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$OUT/cpack.log")
if [ ! -f "$DEB" ]; then
  echo "build-package.sh: cpack named no package" >&2
  cat "$OUT/cpack.log" >&2
  exit 1
fi
dpkg-deb -x "$DEB" "$OUT/root"
echo "$DEB"
