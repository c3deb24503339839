// SPDX-License-Identifier: GPL-3.0-or-later
// Port discovery: the long listing of /dev/ttyUSB* and the child process behind it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/cmdline.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ActivityLog.h"
#include "FileIo.h"
#include "PortListing.h"
#include "ZelmProgrammer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlockSize = 1000;

constexpr std::size_t kMaxShellOutput = 16u << 20;

// Takes what the pipe holds now, in blocks of at most kReadBlockSize bytes,
// and returns after a few blocks so that a child writing without pause cannot
// keep the caller from its time limit. False once the writer has closed it (or
// reading failed): nothing more will come.
bool readStream(int pipeFd, std::string& text) {
  char block[kReadBlockSize];
  for (int blocks = 0; blocks < 64; ++blocks) {
    const ssize_t n = read(pipeFd, block, sizeof block);
    if (n > 0) {
      text.append(block, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
  return true;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reaps the child, waiting until `deadline`; after that the child's whole
// process group is killed, so nothing it started keeps running either.
// True if it ended by itself.
bool reap(pid_t pid, Clock::time_point deadline) {
  int status;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (msUntil(deadline) == 0) break;
    poll(nullptr, 0, 5);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

wxString ZelmProgrammer::getUSBPorts(wxArrayString& entries, const wxString& /*filter*/) {
  log(kPortListingCommand, false);
  const wxString listing = doShellCommand(kPortListingCommand);
  log(listing, false);
  for (const PortListingEntry& line : portListingEntries(listing)) {
    if (line.device) log(line.entry, false);
    entries.Add(line.entry);
  }
  return listing;
}

wxString ZelmProgrammer::doShellCommand(const wxString& command, int timeoutMs) {
  const wxArrayString words = wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX);
  if (words.empty()) return wxString();
  std::vector<std::string> args;
  for (const wxString& word : words) args.push_back(std::string(word.mb_str()));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  // Close-on-exec, so no other child started meanwhile inherits a write end
  // and keeps the pipe from ever reporting its end.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int why = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeIfOpen(*fd);
    log("Could not start " + command + ": " + errnoText(why), false);
    return wxString();
  }
  // The child's ends must block like any ordinary standard output.
  fcntl(out[1], F_SETFL, 0);
  fcntl(err[1], F_SETFL, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // Its own process group, default signal handling and no blocked signals,
  // whatever this process set up for its threads.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &reset);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  closeIfOpen(out[1]);
  closeIfOpen(err[1]);
  if (spawned != 0) {
    closeIfOpen(out[0]);
    closeIfOpen(err[0]);
    log("Could not start " + command + ": " + errnoText(spawned), false);
    return wxString();
  }

  // Both pipes at once: a child that fills one while the other is being
  // waited on would otherwise wait for ever.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string outText, errText;
  int* const fds[2] = {&out[0], &err[0]};
  std::string* const texts[2] = {&outText, &errText};
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0) continue;
      p[count] = pollfd{*fds[i], POLLIN, 0};
      which[count++] = i;
    }
    const int wait = msUntil(deadline);
    if (wait == 0) break;
    const int ready = poll(p, count, wait);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (p[k].revents == 0) continue;
      if (!readStream(p[k].fd, *texts[which[k]])) closeIfOpen(*fds[which[k]]);
    }
    // Far beyond any listing: a child that talks this much is stopped like one that hangs.
    if (outText.size() + errText.size() > kMaxShellOutput) break;
  }
  // Pipes still open at the deadline: the child, or something it started and
  // left behind holding them, is still running. The child is not reaped yet,
  // so its group id cannot belong to anyone else.
  const bool closedInTime = out[0] < 0 && err[0] < 0;
  if (!closedInTime) kill(-pid, SIGKILL);
  closeIfOpen(out[0]);
  closeIfOpen(err[0]);

  if (!reap(pid, deadline) || !closedInTime)
    log(wxString::Format("%s did not end within %d ms and was stopped", command, timeoutMs), false);
  return fromLatin1(outText) + fromLatin1(errText);
}
