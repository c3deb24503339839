#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's package checker on the upload (.changes: the source package, both
# binary packages and their -dbgsym), pedantic: no error and no warning. The
# info, pedantic and experimental tags it shows are printed.
# Usage: lintian.sh OUT_DIR
set -u
CHANGES=$(ls "$1"/*_source.changes "$1"/*.changes 2>/dev/null | head -n 1)
if [ -z "$CHANGES" ]; then
  echo "no .changes in $1 (Package.Build failed?)" >&2
  exit 1
fi
echo "lintian --pedantic $CHANGES"
# lintian warns about root, which is how CI runs; nothing else is left out.
out=$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  --fail-on error,warning "$CHANGES" 2>&1)
rc=$?
out=$(grep -v '^running with root privileges is not recommended!$' <<<"$out")
echo "${out:-(no tags)}"
if grep -q '^[EW]: ' <<<"$out"; then
  echo "FAIL: lintian reports errors or warnings" >&2
  exit 1
fi
[ $rc -eq 0 ] || { echo "FAIL: lintian exits $rc" >&2; exit 1; }
echo "lintian: no error, no warning"
