// SPDX-License-Identifier: GPL-3.0-or-later
#include "ZelmApp.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlServer.h"
#include "FileIo.h"
#include "StandardDescriptors.h"
#include "StationFrame.h"
#include "StationRemote.h"
#include "ZelmMain.h"

#ifndef ZELM_VERSION
#define ZELM_VERSION "unknown"
#endif

bool ZelmApp::useDataFolder = false;
bool ZelmApp::startRefused = false;
bool ZelmApp::stationMode = false;
wxString ZelmApp::stationJob;

namespace {

// The file named on the command line, made absolute before --data-folder
// changes the working folder.
wxString startFile;

// --control, --listen and their company: the station window driven from outside.
ControlOptions controlOptions;
bool controlAsked = false;
// The first of them given, for the message when --station is not.
std::string firstControlOption;

const char kUsage[] =
    "Usage: ZelmProgrammer [--data-folder] [--station [JOB.toml] [REMOTE...] | FILE]\n"
    "Programs AT89S51, AT89S52 and AT89S8253 flash through a USB-serial adapter.\n"
    "config.cfg and log.txt live in the working folder.\n"
    "\n"
    "  FILE           load this HEX or binary file at the start, as File > Load\n"
    "                 does (a file manager's \"Open with\")\n"
    "  --data-folder  work in $XDG_DATA_HOME/zelmprogrammer (default\n"
    "                 ~/.local/share/zelmprogrammer), made on first use with an\n"
    "                 empty config.cfg; the desktop menu starts it so\n"
    "  --station [JOB.toml]\n"
    "                 the station window: one tile per adapter, boards\n"
    "                 programmed as they are placed; with a job file's job\n"
    "\n"
    "The station window driven from outside (REMOTE, see zelmprog-remote(7)):\n"
    "  --control PATH     answer requests on the Unix socket PATH (mode 0660)\n"
    "  --socket-group G   the socket's group (default: the user's own)\n"
    "  --listen HOST:PORT also on TCP, each client sending the token first\n"
    "  --token-file F     the token, in a file of mode 0600\n"
    "  --jobs DIR         the folder whose job files a client may open\n"
    "\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n";

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// mkdir -p; the folders made are private, as the XDG base directories are.
bool makeFolders(const std::string& path, int& err) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = errno;
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  return true;
}

// GTK's options that take their value as the next argument.
bool takesValue(const char* arg) {
  static const char* const kWithValue[] = {"--name",      "--class",        "--display",
                                           "--gdk-debug", "--gdk-no-debug", "--gtk-module",
                                           "--gtk-debug", "--gtk-no-debug"};
  for (const char* option : kWithValue)
    if (std::strcmp(arg, option) == 0) return true;
  return false;
}

// The remote control's option `arg` names, or null.
std::string* controlValue(const char* arg) {
  if (std::strcmp(arg, "--control") == 0) return &controlOptions.socketPath;
  if (std::strcmp(arg, "--socket-group") == 0) return &controlOptions.socketGroup;
  if (std::strcmp(arg, "--listen") == 0) return &controlOptions.listen;
  if (std::strcmp(arg, "--token-file") == 0) return &controlOptions.tokenFile;
  if (std::strcmp(arg, "--jobs") == 0) return &controlOptions.jobsDir;
  return nullptr;
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> cwd(4096);
  return getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) + "/" + path : path;
}

// Held open, and so locked, until the process ends, however it ends.
int workFolderLock = -1;

}  // namespace

FolderLock lockWorkFolder(int& err) {
  err = 0;
  const int fd = open(kFolderLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return FolderLock::Unavailable;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    close(fd);
    return err == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Unavailable;
  }
  workFolderLock = fd;
  return FolderLock::Taken;
}

wxString dataFolder() {
  // The XDG rules: a relative XDG_DATA_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const std::string home = homeFolder();
    if (home.empty()) return wxEmptyString;
    base = home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string folder = base + "/zelmprogrammer";
  return wxString(folder.c_str(), wxConvFile);
}

bool enterWorkFolder(const wxString& folder, wxString& error) {
  const std::string path = pathBytes(folder);
  int err = 0;
  if (!makeFolders(path, err)) {
    error = "Could not create the folder " + folder + ": " + errnoText(err);
    return false;
  }
  const std::string config = path + "/config.cfg";
  const int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
  } else if (errno != EEXIST) {
    error = "Could not create " + folder + "/config.cfg: " + errnoText(errno);
    return false;
  }
  if (chdir(path.c_str()) != 0) {
    error = "Could not change to the folder " + folder + ": " + errnoText(errno);
    return false;
  }
  return true;
}

bool ZelmApp::OnInit() {
  // GTK has taken its own options (--display, --name, ...) out by now: what
  // is left is no option of ours, and starting the main window regardless
  // would hide a mistyped --station or a file name that is not loaded.
  if (argc > 1) {
    std::fprintf(stderr, "ZelmProgrammer: unknown argument %s; see ZelmProgrammer --help\n",
                 static_cast<const char*>(wxString(argv[1]).utf8_str()));
    startRefused = true;
    return false;
  }
  if (useDataFolder) {
    const wxString folder = dataFolder();
    wxString error = "Could not find the home folder: HOME is not set";
    // The window still works from the folder it was started in.
    if (folder.empty() || !enterWorkFolder(folder, error)) {
      std::fprintf(stderr, "ZelmProgrammer: %s\n", static_cast<const char*>(error.utf8_str()));
      wxMessageBox(error, "Fejl", wxOK | wxCENTRE);
    }
  }
  // The window clears log.txt as it starts: a second window in the same
  // folder would clear the first one's log and then write into it too.
  const wxString folder = wxGetCwd();
  int err = 0;
  const FolderLock lock = lockWorkFolder(err);
  if (lock == FolderLock::Busy) {
    const wxString text = "Another ZelmProgrammer window works in the folder " + folder +
                          "; close it first, or start this one in another folder";
    std::fprintf(stderr, "ZelmProgrammer: %s\n", static_cast<const char*>(text.utf8_str()));
    wxMessageBox(text, "Fejl", wxOK | wxCENTRE);
    startRefused = true;
    return false;
  }
  if (lock == FolderLock::Unavailable)
    std::fprintf(
        stderr,
        "ZelmProgrammer: could not lock %s/%s (%s): a second window there would not be stopped\n",
        static_cast<const char*>(folder.utf8_str()), kFolderLockName,
        static_cast<const char*>(errnoText(err).utf8_str()));

  if (stationMode) {
    StationFrame* station = new StationFrame(nullptr, pathBytes(stationJob));
    station->Show();
    SetTopWindow(station);
    if (controlAsked) {
      auto remote = std::make_unique<StationRemote>(*station);
      std::string error;
      if (remote->start(controlOptions, error)) {
        std::string where = "Remote control on " + remote->server().socketPath();
        if (remote->server().tcpPort() > 0)
          where += " and TCP port " + std::to_string(remote->server().tcpPort());
        std::fprintf(stderr, "ZelmProgrammer: %s\n", where.c_str());
        if (station->statusText->GetLabel() == "Ready")
          station->statusText->SetLabel(wxString::FromUTF8(where.c_str()));
        station->setListener(std::move(remote));
      } else {
        // Nothing listens: the window says so rather than look driven.
        const std::string text = "Remote control is off: " + error;
        std::fprintf(stderr, "ZelmProgrammer: %s\n", text.c_str());
        station->statusText->SetLabel(wxString::FromUTF8(text.c_str()));
        wxMessageBox(wxString::FromUTF8(text.c_str()), "Remote control", wxOK | wxICON_ERROR,
                     station);
      }
    }
    return true;
  }
  ZelmFrame* frame = new ZelmFrame(nullptr, -1);
  frame->Show();
  SetTopWindow(frame);
  if (!startFile.empty()) frame->loadPath(startFile);
  return true;
}

wxIMPLEMENT_APP_NO_MAIN(ZelmApp);

// The program's own options are taken out before wxWidgets (and GTK) see the
// rest; --help and --version need no display.
int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) return 1;
  std::vector<char*> rest;
  rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string* control = controlValue(arg);
    if (control) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "ZelmProgrammer: %s needs a value; see ZelmProgrammer --help\n", arg);
        return 1;
      }
      std::string value = argv[++i];
      // Files and folders are made absolute before --data-folder changes the folder.
      if (std::strcmp(arg, "--socket-group") != 0 && std::strcmp(arg, "--listen") != 0)
        value = absolutePath(value);
      *control = value;
      if (std::strcmp(arg, "--control") == 0 || std::strcmp(arg, "--listen") == 0)
        controlAsked = true;
      if (firstControlOption.empty()) firstControlOption = arg;
    } else if (std::strcmp(arg, "--data-folder") == 0) {
      ZelmApp::useDataFolder = true;
    } else if (std::strcmp(arg, "--station") == 0) {
      ZelmApp::stationMode = true;
      // The job file, made absolute before --data-folder changes the folder.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        std::string job = argv[++i];
        char cwd[4096];
        if (job[0] != '/' && getcwd(cwd, sizeof cwd)) job = std::string(cwd) + "/" + job;
        ZelmApp::stationJob = pathFromBytes(job);
      }
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("ZelmProgrammer %s\n", ZELM_VERSION);
      return 0;
    } else if (takesValue(arg) && i + 1 < argc) {
      // GTK's own options with a value: the value is no file to load.
      rest.push_back(argv[i]);
      rest.push_back(argv[++i]);
    } else if (arg[0] != '\0' && arg[0] != '-' && startFile.empty()) {
      std::string path = arg;
      if (path[0] != '/') {
        std::vector<char> cwd(4096);
        if (getcwd(cwd.data(), cwd.size())) path = std::string(cwd.data()) + "/" + path;
      }
      startFile = pathFromBytes(path);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!firstControlOption.empty() && !ZelmApp::stationMode) {
    std::fprintf(
        stderr,
        "ZelmProgrammer: %s is for the station window: ZelmProgrammer --station [JOB.toml] "
        "--control PATH ...\n",
        firstControlOption.c_str());
    return 1;
  }
  if (!firstControlOption.empty() && !controlAsked) {
    std::fprintf(stderr,
                 "ZelmProgrammer: %s needs --control PATH or --listen HOST:PORT; see "
                 "ZelmProgrammer --help\n",
                 firstControlOption.c_str());
    return 1;
  }
  rest.push_back(nullptr);
  int restCount = static_cast<int>(rest.size()) - 1;
  const int result = wxEntry(restCount, rest.data());
  return ZelmApp::startRefused ? 1 : result;
}
