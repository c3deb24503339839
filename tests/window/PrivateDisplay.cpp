// SPDX-License-Identifier: GPL-3.0-or-later
#include "PrivateDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

Display* dpy(void* x) { return static_cast<Display*>(x); }

// The windows listed may go at any moment: a BadWindow must not end the test
// process. GDK has its own handler, which is put back at once.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
class IgnoreXErrors {
 public:
  explicit IgnoreXErrors(Display* d) : d(d), previous(XSetErrorHandler(ignoreXError)) {}
  ~IgnoreXErrors() {
    XSync(d, False);
    XSetErrorHandler(previous);
  }

 private:
  Display* d;
  int (*previous)(Display*, XErrorEvent*);
};

std::vector<unsigned long> windowList(Display* d, Window of, const char* property) {
  std::vector<unsigned long> list;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, of, XInternAtom(d, property, False), 0, 4096, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const unsigned long* windows = reinterpret_cast<const unsigned long*>(data);
    list.assign(windows, windows + count);
  }
  if (data) XFree(data);
  return list;
}

std::string windowTitle(Display* d, Window w) {
  std::string title;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    title.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) title = name;
    if (name) XFree(name);
  }
  return title;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& display, int keepFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void endProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

PrivateDisplay::~PrivateDisplay() {
  if (x) XCloseDisplay(dpy(x));
  endProcess(wm);
  endProcess(xvfb);
}

bool PrivateDisplay::start(std::string& why, const std::string& screen) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    why = "no pipe";
    return false;
  }
  xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", screen + "x24",
                "-nolisten", "tcp", "-noreset"},
               "", pipeFds[1]);
  close(pipeFds[1]);
  std::string number;
  pollfd p{pipeFds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buffer[16];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) {
    why = "Xvfb did not start (is it installed?)";
    return false;
  }
  display = ":" + number.substr(0, number.find('\n'));
  x = XOpenDisplay(display.c_str());
  if (!x) {
    why = "could not connect to " + display;
    return false;
  }

  wm = spawn({"openbox", "--sm-disable"}, display, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Display* d = dpy(x);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      IgnoreXErrors guard(d);
      if (!windowList(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK").empty()) return true;
    }
    int status;
    if (waitpid(wm, &status, WNOHANG) == wm) {
      wm = -1;
      why = "openbox did not start (is it installed?)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "openbox did not take over " + display;
  return false;
}

bool PrivateDisplay::attach(const std::string& name) {
  display = name;
  x = XOpenDisplay(name.c_str());
  return x != nullptr;
}

unsigned long PrivateDisplay::findWindow(const std::string& title) const {
  Display* d = dpy(x);
  IgnoreXErrors guard(d);
  for (unsigned long w : windowList(d, DefaultRootWindow(d), "_NET_CLIENT_LIST"))
    if (windowTitle(d, w) == title) return w;
  return 0;
}

std::vector<std::string> PrivateDisplay::titles() const {
  Display* d = dpy(x);
  IgnoreXErrors guard(d);
  std::vector<std::string> found;
  for (unsigned long w : windowList(d, DefaultRootWindow(d), "_NET_CLIENT_LIST"))
    found.push_back(windowTitle(d, w));
  return found;
}

bool PrivateDisplay::closeWindow(unsigned long window) const {
  Display* d = dpy(x);
  IgnoreXErrors guard(d);
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

bool ChildProcess::start(const std::vector<std::string>& args, const std::string& folder,
                         const std::string& display, const std::string& out, const std::string& err,
                         const std::vector<std::string>& extraEnv) {
  pid = fork();
  if (pid < 0) return false;
  if (pid > 0) return true;
  if (chdir(folder.c_str()) != 0) _exit(126);
  const int null = open("/dev/null", O_RDONLY);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(null, 0);
  dup2(outFd, 1);
  dup2(errFd, 2);
  setenv("DISPLAY", display.c_str(), 1);
  for (const std::string& entry : extraEnv) putenv(strdup(entry.c_str()));
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

bool ChildProcess::running() {
  if (pid <= 0) return false;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

bool ChildProcess::waitEnd(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ChildProcess::stop() {
  if (!running()) return;
  kill(pid, SIGTERM);
  if (!waitEnd(5000)) {
    kill(pid, SIGKILL);
    waitEnd(5000);
  }
}
