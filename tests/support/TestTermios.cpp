// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestTermios.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool setRawMode(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool setAsEngine(int fd) {
  termios t;
  std::memset(&t, 0, sizeof t);
  t.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  tcflush(fd, TCIOFLUSH);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool setCookedAt19200(int fd, termios& readBack) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ISIG;
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CREAD | HUPCL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  return tcsetattr(fd, TCSANOW, &t) == 0 && tcgetattr(fd, &readBack) == 0;
}

std::string settingsDiffer(int fd, const termios& expected) {
  termios now;
  if (tcgetattr(fd, &now) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
  std::string text;
  const auto compare = [&text](const char* name, unsigned long got, unsigned long want) {
    if (got == want) return;
    char line[96];
    std::snprintf(line, sizeof line, "%s%s 0x%lx not 0x%lx", text.empty() ? "" : ", ", name, got,
                  want);
    text += line;
  };
  compare("c_iflag", now.c_iflag, expected.c_iflag);
  compare("c_oflag", now.c_oflag, expected.c_oflag);
  compare("c_cflag", now.c_cflag, expected.c_cflag);
  compare("c_lflag", now.c_lflag, expected.c_lflag);
  compare("input speed", cfgetispeed(&now), cfgetispeed(&expected));
  compare("output speed", cfgetospeed(&now), cfgetospeed(&expected));
  compare("VMIN", now.c_cc[VMIN], expected.c_cc[VMIN]);
  compare("VTIME", now.c_cc[VTIME], expected.c_cc[VTIME]);
  return text;
}
