#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's package checker: no errors (warnings and notes are printed).
# Usage: lintian.sh OUT_DIR
set -u
DEB=$(ls "$1"/*.deb 2>/dev/null | head -n 1)
if [ -z "$DEB" ]; then
  echo "no package in $1 (Package.Build failed?)" >&2
  exit 1
fi
# lintian warns about root, which is how CI runs; nothing else in its output is skipped.
lintian --fail-on error --display-info --tag-display-limit 0 "$DEB" 2>&1 |
  grep -v '^running with root privileges is not recommended!$'
exit "${PIPESTATUS[0]}"
