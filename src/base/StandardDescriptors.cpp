// SPDX-License-Identifier: GPL-3.0-or-later
#include "StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return false;
    if (null != fd) {
      const int moved = dup2(null, fd);
      close(null);
      if (moved != fd) return false;
    }
  }
  return true;
}
