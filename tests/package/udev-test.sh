#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The package's udev rule is valid and tags each bridge's serial port with
# uaccess: Debian 12's udevadm has no `verify`, so `udevadm test` runs the
# rules on a USB-serial port in a made-up sysfs (one per vendor and product),
# inside a private mount namespace with /sys, /run and /dev of its own, so
# nothing of it shows outside. A port of another vendor gets no uaccess.
# Needs root (the namespace), else skips. Usage: udev-test.sh RULES_FILE
set -u
RULE=$(realpath "$1")
SKIP=77
if [ ! -f "$RULE" ]; then
  echo "FAIL: no rule $1 (Package.Build failed?)" >&2
  exit 1
fi
grep -q 'TAG+="uaccess"' "$RULE" || { echo "FAIL: $RULE has no TAG+=\"uaccess\"" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for the private mount namespace"
  exit $SKIP
fi
if ! command -v udevadm >/dev/null; then
  echo "FAIL: udevadm is missing (scripts/install-deps.sh installs udev)" >&2
  exit 1
fi
# The devices the rule must give to the seat's user: vendor:product.
expected="0403:6001 0403:6010 0403:6015 1a86:7523 1a86:5523 10c4:ea60 10c4:ea70 10c4:ea71 067b:2303 067b:23a3"
in_rule=$(sed -n 's/^ATTRS{idVendor}=="\([0-9a-f]*\)", ATTRS{idProduct}=="\([0-9a-f]*\)".*uaccess.*/\1:\2/p' "$RULE" | tr '\n' ' ')
for dev in $expected; do
  [[ " $in_rule " == *" $dev "* ]] || { echo "FAIL: the rule lacks $dev" >&2; exit 1; }
done

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cat >"$T/inside.sh" <<'INSIDE'
set -u
mount -t tmpfs none /sys
mount -t tmpfs none /run
mount -t tmpfs none /dev
# udevadm opens /dev/null.
touch /dev/null && mount --bind "$OLD_NULL" /dev/null
mkdir -p /sys/bus/usb /sys/bus/usb-serial /sys/class/tty /run/udev/rules.d
cp "$RULE" /run/udev/rules.d/
rc=0
n=1
for dev in $DEVICES 0483:5740; do
  vendor=${dev%:*} product=${dev#*:}
  usb=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-$n
  port=$usb/1-$n:1.0/ttyUSB$n
  tty=$port/tty/ttyUSB$n
  mkdir -p "$tty"
  echo "$vendor" >"$usb/idVendor"
  echo "$product" >"$usb/idProduct"
  printf 'DEVTYPE=usb_device\n' >"$usb/uevent"
  ln -s /sys/bus/usb "$usb/subsystem"
  printf 'DEVTYPE=usb_interface\n' >"$usb/1-$n:1.0/uevent"
  ln -s /sys/bus/usb "$usb/1-$n:1.0/subsystem"
  : >"$port/uevent"
  ln -s /sys/bus/usb-serial "$port/subsystem"
  printf 'MAJOR=188\nMINOR=%d\nDEVNAME=ttyUSB%d\n' "$n" "$n" >"$tty/uevent"
  ln -s /sys/class/tty "$tty/subsystem"
  out=$(SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$tty" 2>&1)
  if grep -E "60-zelmprog.rules(:[0-9]+)? .*(nvalid|rror|nknown)" <<<"$out"; then
    echo "FAIL: udevadm reports a problem in the rule" >&2
    rc=1
  fi
  grep -q "Reading rules file: /run/udev/rules.d/60-zelmprog.rules" <<<"$out" ||
    { echo "FAIL: udevadm did not read the rule" >&2; rc=1; }
  tags=$(grep '^TAGS=' <<<"$out")
  if [ "$dev" = 0483:5740 ]; then
    echo "$dev (not a bridge of the rule): $tags"
    [[ $tags == *:uaccess:* ]] && { echo "FAIL: $dev got uaccess" >&2; rc=1; }
  else
    echo "$dev: $tags"
    [[ $tags == *:uaccess:* ]] || { echo "FAIL: $dev got no uaccess" >&2; echo "$out" | tail -n 30 >&2; rc=1; }
  fi
  n=$((n + 1))
done
exit $rc
INSIDE
: >"$T/null"
export RULE DEVICES="$expected" OLD_NULL=$T/null
unshare --mount --propagation private bash "$T/inside.sh"
rc=$?
[ $rc -eq 0 ] || exit 1
echo "udev rule OK: uaccess for each bridge, none for another device"
