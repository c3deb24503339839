// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONCONTROL_H
#define STATIONCONTROL_H

#include <nlohmann/json.hpp>
#include <string>

// What a station offers its remote clients. Every call is made on the
// station's own thread (the window's GUI thread; zelmprog serve's loop),
// never on the server's I/O thread.
class StationControl {
 public:
  virtual ~StationControl() = default;
  // One request, one reply: {"ok":true, ...} or {"ok":false,"reason":"..."}.
  // The server has answered hello/subscribe itself, checked the token, and
  // for "open" resolved the job name inside --jobs (request["path"] is then
  // the checked absolute path).
  virtual nlohmann::json handleRequest(const std::string& name, const nlohmann::json& request) = 0;
};

#endif
