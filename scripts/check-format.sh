#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Lists the C++ files of the tree that clang-format (.clang-format at the
# root) would change; exits 1 when there is one, 2 without clang-format.
# `scripts/check-format.sh --fix` rewrites them instead.
set -e
cd "$(dirname "$0")/.."
# Debian 12's clang-format-14 by its own name where it is installed: another
# version formats a few constructs differently.
FORMAT="${CLANG_FORMAT:-$(command -v clang-format-14 || echo clang-format)}"
if ! command -v "$FORMAT" >/dev/null; then
  echo "check-format: $FORMAT is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
differ=0
# The tracked sources only: a build tree or a stray copy is none of ours.
for f in $(git ls-files '*.cpp' '*.h'); do
  if [ "$1" = "--fix" ]; then
    "$FORMAT" -i --style=file "$f"
  elif ! "$FORMAT" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "$f"
    differ=1
  fi
done
if [ "$differ" = 1 ]; then
  echo "check-format: the files above differ from .clang-format; scripts/check-format.sh --fix formats them" >&2
fi
exit "$differ"
