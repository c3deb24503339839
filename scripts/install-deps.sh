#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build, the tests and the demo need,
# only those that are missing. Uses sudo when not run as root. The vm tests'
# rig (../shared/vm) boots the Debian kernel in QEMU: linux-image-amd64 only
# puts a kernel in /boot for the guest, the host keeps its own.
set -e
PACKAGES="build-essential cmake pkg-config libwxgtk3.2-dev libgtest-dev libgmock-dev \
xvfb xauth clang libclang-rt-14-dev clang-format-14 clang-tidy-14 sdcc binutils util-linux \
libcli11-dev nlohmann-json3-dev libudev-dev \
libsqlite3-dev libpq-dev postgresql zlib1g-dev libssl-dev libtomlplusplus-dev python3 \
lintian debhelper desktop-file-utils appstream dpkg-dev fakeroot udev librsvg2-bin man-db bash-completion file \
x11-utils \
openbox libx11-dev chromium \
qemu-system-x86 busybox-static linux-image-amd64 kmod cpio dbus autopkgtest systemd"

# A package whose triggers are still pending (another package operation on
# this machine is under way) is installed all the same.
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
    grep -q -E "^install ok (installed|triggers-pending|triggers-awaited)$" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
if [ -n "$SUDO" ] && ! command -v sudo >/dev/null; then
  echo "Missing packages:$missing; install them as root (scripts/install-deps.sh)" >&2
  exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing </dev/null
