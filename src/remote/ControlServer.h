// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef CONTROLSERVER_H
#define CONTROLSERVER_H

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "StationControl.h"

// The station's remote control: JSON Lines over a Unix socket and, only when
// asked, over TCP with a token. One I/O thread serves every client; requests
// go to the station's thread through `post`, their replies come back.
struct ControlOptions {
  std::string
      socketPath;  // "": $XDG_RUNTIME_DIR/zelmprog-control.sock (error without XDG_RUNTIME_DIR)
  std::string socketGroup;  // "": the user's own group; socket mode 0660
  std::string listen;       // "HOST:PORT"; "": no TCP
  std::string tokenFile;    // needed with listen; refused unless mode 0600 (or stricter)
  std::string jobsDir;      // "open" only names a job inside it; "": open refused
};

class ControlServer {
 public:
  using Post = std::function<void(std::function<void()>)>;  // runs a call on the station's thread
  ControlServer(StationControl& station, Post post);
  ~ControlServer();  // stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool start(const ControlOptions& options, std::string& error);  // binds; its own I/O thread
  void stop();
  void publish(const nlohmann::json& event);  // any thread; to every subscribed client

  // The Unix socket's path once started; the TCP port bound ("HOST:0" picks one).
  std::string socketPath() const;
  int tcpPort() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl;
};

// The protocol's version, sent in hello's reply as "protocol". Additions
// keep it; a change of meaning raises it.
constexpr int kRemoteProtocol = 1;
// A request line longer than this is refused (and skipped to its end).
constexpr std::size_t kMaxRequestLine = 64UL * 1024;

// One request line parsed and checked: true with `request` an object with
// a string "request" and its known fields of their types; false with the
// reason to reply, `request` then {"id": ...} when the line had a valid id.
bool parseRequestLine(const std::string& line, nlohmann::json& request, std::string& reason);

// The job named by a client, inside `jobsDir`: a relative name of a regular
// *.toml file whose real path stays inside the folder. False with `error`.
bool resolveJobName(const std::string& jobsDir, const std::string& name, std::string& path,
                    std::string& error);

#endif
