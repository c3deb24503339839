// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProcessHelpers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool dropPrivileges() {
  if (geteuid() != 0) return true;
  const UnprivilegedUser user = unprivilegedUser();
  if (!user.found) return false;
  return setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
         setresuid(user.uid, user.uid, user.uid) == 0;
}

}  // namespace

UnprivilegedUser unprivilegedUser() {
  UnprivilegedUser user;
  const passwd* pw = getpwnam("nobody");
  if (!pw) return user;
  user.found = true;
  user.uid = pw->pw_uid;
  user.gid = pw->pw_gid;
  return user;
}

int runProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (!dropPrivileges()) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runInChild(const std::function<std::string()>& body, bool asUnprivileged, bool* ran) {
  if (ran) *ran = false;
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    std::string text = (!asUnprivileged || dropPrivileges()) ? body() : "could not drop privileges";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ran) *ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text;
}

bool giveToUnprivileged(const std::string& path) {
  if (geteuid() != 0) return true;
  const UnprivilegedUser user = unprivilegedUser();
  if (!user.found) return false;
  const std::string command =
      "chown -R " + std::to_string(user.uid) + ":" + std::to_string(user.gid) + " '" + path + "'";
  return std::system(command.c_str()) == 0;
}
