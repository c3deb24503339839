// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PROCESSHELPERS_H
#define PROCESSHELPERS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The user a test runs a server or a file check as when it runs as root:
// `nobody`, so that file permissions hold and PostgreSQL agrees to start.
struct UnprivilegedUser {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
};
UnprivilegedUser unprivilegedUser();

// Runs `argv` to its end, as the unprivileged user when root, with its
// output appended to `logPath`; its exit status (-1 when it could not run).
int runProgram(const std::vector<std::string>& argv, const std::string& logPath);

// Runs `body` in a child process, as the unprivileged user when root; the
// text it returns comes back through a pipe. "" with `ran` false when the
// child could not be made.
std::string runInChild(const std::function<std::string()>& body, bool asUnprivileged,
                       bool* ran = nullptr);

// Hands `path` (and, recursively, what lies in it) to the unprivileged user.
bool giveToUnprivileged(const std::string& path);

#endif
