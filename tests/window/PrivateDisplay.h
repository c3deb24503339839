// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRIVATEDISPLAY_H
#define PRIVATEDISPLAY_H

#include <sys/types.h>

#include <string>
#include <vector>

// An Xvfb of the test's own with openbox managing it: windows there get the
// title bar and borders a desktop gives them, and nothing the test does there
// touches the display the other window tests share.
class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // False, with `why` set, when Xvfb or openbox is missing or does not come up.
  bool start(std::string& why, const std::string& screen = "1280x1024");
  // Connects to a display already running (the probe's side): nothing is
  // started, and nothing is ended with this object.
  bool attach(const std::string& name);
  // Such as ":7".
  const std::string& name() const { return display; }

  // The top-level window managed under this title, 0 while there is none.
  unsigned long findWindow(const std::string& title) const;
  // Asks a window to close, as its close box does.
  bool closeWindow(unsigned long window) const;
  // Every managed window's title.
  std::vector<std::string> titles() const;

 private:
  std::string display;
  pid_t xvfb = -1;
  pid_t wm = -1;
  void* x = nullptr;
};

// A program started with `args`, in `folder`, with the environment's
// DISPLAY replaced; its standard output and error go to the files named.
struct ChildProcess {
  pid_t pid = -1;
  int status = 0;
  bool start(const std::vector<std::string>& args, const std::string& folder,
             const std::string& display, const std::string& out, const std::string& err,
             const std::vector<std::string>& extraEnv = {});
  bool running();
  // Waits up to `ms` for the end; true when it ended (status then holds its wait status).
  bool waitEnd(int ms);
  // SIGTERM, then the end awaited.
  void stop();
  ~ChildProcess() { stop(); }
};

#endif
