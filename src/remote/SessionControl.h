// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SESSIONCONTROL_H
#define SESSIONCONTROL_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "StationControl.h"
#include "StationSession.h"

// A station without a window under remote control: the requests of
// zelmprog-remote(7) on a StationSession, and its doings as events. Every
// call on the session's thread.
class SessionControl : public StationControl {
 public:
  using Publish = std::function<void(const nlohmann::json&)>;
  using Log = std::function<void(const std::string&)>;
  SessionControl(Publish publish, Log log);

  StationSession& session() { return station; }
  nlohmann::json handleRequest(const std::string& name, const nlohmann::json& request) override;
  nlohmann::json status() const;

 private:
  SessionListener events();
  Publish publish;
  Log log;
  StationSession station;
};

#endif
