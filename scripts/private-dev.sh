#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Run inside a private mount namespace (unshare --mount --propagation private):
# lays a fresh /dev with only what the programs need, the real one kept
# under OLDDEV, and the pseudo-terminal SLAVE as /dev/ttyUSB0.
# Usage: private-dev.sh OLDDEV SLAVE
set -eu
OLDDEV=$1
SLAVE=$2
mount --rbind /dev "$OLDDEV"
mount -t tmpfs -o mode=755 tmpfs /dev
for name in null zero full random urandom tty ptmx; do
  if [ -L "$OLDDEV/$name" ]; then
    ln -s "$(readlink "$OLDDEV/$name")" "/dev/$name"
  elif [ -e "$OLDDEV/$name" ]; then
    touch "/dev/$name"
    mount --bind "$OLDDEV/$name" "/dev/$name"
  fi
done
for dir in pts shm; do
  mkdir "/dev/$dir"
  [ -d "$OLDDEV/$dir" ] && mount --rbind "$OLDDEV/$dir" "/dev/$dir"
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
# A device node made with mknod gives EIO; the pty slave itself must be bound.
touch /dev/ttyUSB0
mount --bind "$SLAVE" /dev/ttyUSB0
