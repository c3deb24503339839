#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the package holds, its control fields, file modes and stripped
# programs. Skips (77) when only zelmprog's files are missing and zelmprog is
# not part of this build yet.
# Usage: check-contents.sh OUT_DIR VERSION ZELMPROG_BUILT(0|1)
set -u
OUT=$1
VERSION=$2
ZELMPROG_BUILT=$3
DEB=$(ls "$OUT"/*.deb 2>/dev/null | head -n 1)
if [ -z "$DEB" ]; then
  echo "no package in $OUT (Package.Build failed?)" >&2
  exit 1
fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# path, mode
expected=(
  "./usr/bin/ZelmProgrammer -rwxr-xr-x"
  "./usr/bin/zelm-adapter-sim -rwxr-xr-x"
  "./usr/share/man/man1/ZelmProgrammer.1.gz -rw-r--r--"
  "./usr/share/man/man1/zelm-adapter-sim.1.gz -rw-r--r--"
  "./usr/share/applications/org.example.ZelmProgrammer.desktop -rw-r--r--"
  "./usr/share/metainfo/org.example.ZelmProgrammer.metainfo.xml -rw-r--r--"
  "./usr/share/icons/hicolor/scalable/apps/org.example.ZelmProgrammer.svg -rw-r--r--"
  "./usr/share/bash-completion/completions/zelmprog -rw-r--r--"
  "./usr/share/doc/zelmprogrammer/copyright -rw-r--r--"
  "./usr/share/doc/zelmprogrammer/changelog.gz -rw-r--r--"
)
for size in 16 32 48 64 128 256; do
  expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/org.example.ZelmProgrammer.png -rw-r--r--")
done
zelmprog_files=(
  "./usr/bin/zelmprog -rwxr-xr-x"
  "./usr/share/man/man1/zelmprog.1.gz -rw-r--r--"
)

listing=$(dpkg-deb -c "$DEB")
echo "$listing"
declare -A modes owners
while read -r mode owner _ _ _ path _; do
  modes[$path]=$mode
  owners[$path]=$owner
done <<<"$listing"

check_entry() {
  local path=$1 mode=$2
  if [ -z "${modes[$path]+set}" ]; then
    return 1
  fi
  [ "${modes[$path]}" = "$mode" ] || fail "$path has mode ${modes[$path]}, not $mode"
  return 0
}
for entry in "${expected[@]}"; do
  read -r path mode <<<"$entry"
  check_entry "$path" "$mode" || fail "$path is not in the package"
done
missing_zelmprog=()
for entry in "${zelmprog_files[@]}"; do
  read -r path mode <<<"$entry"
  check_entry "$path" "$mode" || missing_zelmprog+=("$path")
done

for path in "${!modes[@]}"; do
  [ "${owners[$path]}" = root/root ] || fail "$path belongs to ${owners[$path]}, not root/root"
  case ${modes[$path]} in
    d*) [ "${modes[$path]}" = drwxr-xr-x ] || fail "folder $path has mode ${modes[$path]}" ;;
  esac
done

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = zelmprogrammer ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), the project says $VERSION"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# dpkg-shlibdeps found the libraries the programs link.
for lib in libc6 libstdc++6 libwxbase3.2 libwxgtk3.2; do
  [[ $(field Depends) == *"$lib"* ]] || fail "Depends lacks $lib: $(field Depends)"
done
[ -n "$(field Description | sed -n 2p)" ] || fail "no extended description"

ROOT=$OUT/root
for program in "$ROOT"/usr/bin/*; do
  info=$(file -b "$program")
  [[ $info == *ELF*", stripped"* ]] || fail "$program is not a stripped ELF program: $info"
done
for size in 16 32 48 64 128 256; do
  png=$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/org.example.ZelmProgrammer.png
  [ -f "$png" ] || continue
  info=$(file -b "$png")
  [[ $info == "PNG image data, $size x $size,"* ]] || fail "$png: $info"
done
for gz in "$ROOT"/usr/share/man/man1/*.gz "$ROOT"/usr/share/doc/zelmprogrammer/changelog.gz; do
  gzip -t "$gz" || fail "$gz is not gzip"
  # gzip -n: neither the file's name nor its time stamp inside.
  [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || fail "$gz carries a time stamp"
done
zcat "$ROOT/usr/share/doc/zelmprogrammer/changelog.gz" | head -n 1 |
  grep -q "^zelmprogrammer ($VERSION) " || fail "the changelog does not begin with version $VERSION"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
if [ ${#missing_zelmprog[@]} -gt 0 ]; then
  if [ "$ZELMPROG_BUILT" = 1 ]; then
    echo "FAIL: zelmprog is built, but the package lacks ${missing_zelmprog[*]}" >&2
    exit 1
  fi
  echo "SKIP: zelmprog is not built yet (src/cli); the package lacks ${missing_zelmprog[*]}"
  exit 77
fi
echo "package contents OK"
