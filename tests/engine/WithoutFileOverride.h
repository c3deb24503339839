// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WITHOUTFILEOVERRIDE_H
#define WITHOUTFILEOVERRIDE_H

#include <sys/fsuid.h>
#include <unistd.h>

// File permissions that hold for root too: while it lives, this thread checks
// file access as the user "nobody" (a file user id other than 0 drops root's
// right to override permissions). Only file access changes, only on this
// thread, and only when running as root; nothing else notices.
class WithoutFileOverride {
 public:
  WithoutFileOverride() : root(geteuid() == 0) {
    if (root) setfsuid(65534);
  }
  ~WithoutFileOverride() {
    if (root) setfsuid(0);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  bool root;
};

#endif
