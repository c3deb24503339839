#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What each binary package holds, with its file modes, control fields and
# stripped programs; the -dbgsym packages beside them; zelmprog needs no GTK
# and no wxWidgets GUI library.
# Usage: check-contents.sh OUT_DIR VERSION
set -u
OUT=$1
VERSION=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
deb_of() { ls "$OUT"/"$1"_*.deb 2>/dev/null | head -n 1; }
CLI_DEB=$(deb_of zelmprog)
GUI_DEB=$(deb_of zelmprogrammer)
if [ -z "$CLI_DEB" ] || [ -z "$GUI_DEB" ]; then
  echo "the packages are not in $OUT (Package.Build failed?)" >&2
  exit 1
fi

cli_files=(
  "./usr/bin/zelmprog -rwxr-xr-x"
  "./usr/bin/zelm-adapter-sim -rwxr-xr-x"
  "./usr/share/man/man1/zelmprog.1.gz -rw-r--r--"
  "./usr/share/man/man1/zelm-adapter-sim.1.gz -rw-r--r--"
  "./usr/share/man/man7/zelmprog-remote.7.gz -rw-r--r--"
  "./lib/systemd/system/zelmprog-station@.service -rw-r--r--"
  "./usr/share/bash-completion/completions/zelmprog -rw-r--r--"
  "./usr/share/metainfo/org.example.zelmprog.metainfo.xml -rw-r--r--"
  "./lib/udev/rules.d/60-zelmprog.rules -rw-r--r--"
  "./usr/share/doc/zelmprog/copyright -rw-r--r--"
  "./usr/share/doc/zelmprog/changelog.gz -rw-r--r--"
  "./usr/share/doc/zelmprog/NEWS.gz -rw-r--r--"
  "./usr/share/doc/zelmprog/README.md.gz -rw-r--r--"
  "./usr/share/doc/zelmprog/examples/blink.c -rw-r--r--"
  "./usr/share/doc/zelmprog/examples/blink.hex -rw-r--r--"
  "./usr/share/doc/zelmprog/examples/remote-client.py -rwxr-xr-x"
)
gui_files=(
  "./usr/bin/ZelmProgrammer -rwxr-xr-x"
  "./usr/share/man/man1/ZelmProgrammer.1.gz -rw-r--r--"
  "./usr/share/applications/org.example.ZelmProgrammer.desktop -rw-r--r--"
  "./usr/share/metainfo/org.example.ZelmProgrammer.metainfo.xml -rw-r--r--"
  "./usr/share/mime/packages/zelmprogrammer.xml -rw-r--r--"
  "./usr/share/icons/hicolor/scalable/apps/org.example.ZelmProgrammer.svg -rw-r--r--"
  "./usr/share/doc/zelmprogrammer/copyright -rw-r--r--"
  "./usr/share/doc/zelmprogrammer/changelog.gz -rw-r--r--"
  "./usr/share/doc/zelmprogrammer/README.md.gz -rw-r--r--"
)
for size in 16 32 48 64 128 256; do
  gui_files+=("./usr/share/icons/hicolor/${size}x${size}/apps/org.example.ZelmProgrammer.png -rw-r--r--")
done

# check_package DEB NAME FILES...: every file there with its mode, nothing
# of the other package's, root-owned, folders 0755.
check_package() {
  local deb=$1 name=$2
  shift 2
  local listing path mode owner entry
  listing=$(dpkg-deb -c "$deb")
  echo "== $name"
  echo "$listing"
  declare -A modes=() owners=()
  while read -r mode owner _ _ _ path _; do
    modes[$path]=$mode
    owners[$path]=$owner
  done <<<"$listing"
  for entry in "$@"; do
    read -r path mode <<<"$entry"
    if [ -z "${modes[$path]+set}" ]; then
      fail "$name lacks $path"
    elif [ "${modes[$path]}" != "$mode" ]; then
      fail "$name: $path has mode ${modes[$path]}, not $mode"
    fi
  done
  for path in "${!modes[@]}"; do
    [ "${owners[$path]}" = root/root ] || fail "$name: $path belongs to ${owners[$path]}"
    case ${modes[$path]} in
      d*) [ "${modes[$path]}" = drwxr-xr-x ] || fail "$name: folder $path has mode ${modes[$path]}" ;;
    esac
  done
  local field
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "$name: Package: $(field Package)"
  [ "$(field Version)" = "$VERSION" ] || fail "$name: Version $(field Version), the project says $VERSION"
  [ "$(field Section)" = electronics ] || fail "$name: Section: $(field Section)"
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@]+@[^\>]+\>$ ]] || fail "$name: Maintainer: $(field Maintainer)"
  [ -n "$(field Description | sed -n 2p)" ] || fail "$name: no extended description"
}
check_package "$CLI_DEB" zelmprog "${cli_files[@]}"
check_package "$GUI_DEB" zelmprogrammer "${gui_files[@]}"
# Each file in one package only.
dup=$(cat <(dpkg-deb -c "$CLI_DEB") <(dpkg-deb -c "$GUI_DEB") | awk '$1 !~ /^d/ {print $6}' | sort | uniq -d)
[ -z "$dup" ] || fail "in both packages: $dup"

cli_depends=$(dpkg-deb -f "$CLI_DEB" Depends)
gui_depends=$(dpkg-deb -f "$GUI_DEB" Depends)
echo "zelmprog Depends: $cli_depends"
echo "zelmprogrammer Depends: $gui_depends"
# wxBase (libwxbaseu) is no GUI library and pulls in no GTK.
for gui_lib in libgtk libgdk libwxgtk libx11 libcairo libpango libglib; do
  [[ $cli_depends == *"$gui_lib"* ]] && fail "zelmprog depends on $gui_lib"
done
for lib in libc6 libstdc++6 libudev1; do
  [[ $cli_depends == *"$lib"* ]] || fail "zelmprog's Depends lacks $lib"
done
[[ $gui_depends == *"zelmprog (= $VERSION)"* ]] || fail "zelmprogrammer does not depend on zelmprog (= $VERSION)"
[[ $gui_depends == *libwxgtk3.2* ]] || fail "zelmprogrammer's Depends lacks libwxgtk3.2"
# What the programs link, read from them (dpkg-shlibdeps went by the same).
ROOT=$OUT/root
for program in zelmprog zelm-adapter-sim; do
  needed=$(objdump -p "$ROOT/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}')
  grep -E 'gtk|gdk|wx_gtk|libX11' <<<"$needed" && fail "$program links a GUI library"
done

for program in "$ROOT"/usr/bin/*; do
  info=$(file -b "$program")
  [[ $info == *ELF*", stripped"* ]] || fail "$program is not a stripped ELF program: $info"
done
# dh_strip's debug symbols, one -dbgsym package each.
for name in zelmprog zelmprogrammer; do
  dbg=$(ls "$OUT"/${name}-dbgsym_*.deb 2>/dev/null | head -n 1)
  if [ -z "$dbg" ]; then
    fail "no ${name}-dbgsym package"
  else
    dpkg-deb -c "$dbg" | grep '/usr/lib/debug/.build-id/.*\.debug$' >/dev/null || fail "$dbg holds no debug file"
  fi
done
for size in 16 32 48 64 128 256; do
  png=$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/org.example.ZelmProgrammer.png
  [ -f "$png" ] || continue
  info=$(file -b "$png")
  [[ $info == "PNG image data, $size x $size,"* ]] || fail "$png: $info"
done
# File dates come from the changelog (SOURCE_DATE_EPOCH): none later.
epoch=$(dpkg-parsechangelog -l "$(dirname "$0")/../../debian/changelog" -S Timestamp)
for deb in "$CLI_DEB" "$GUI_DEB"; do
  newer=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time -f - |
    awk -v e="$epoch" '{ cmd = "date -d \"" $4 " " $5 "\" +%s"; cmd | getline t; close(cmd); if (t > e) print $6 }')
  [ -z "$newer" ] || fail "$deb: files dated after the changelog: $newer"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "package contents OK"
