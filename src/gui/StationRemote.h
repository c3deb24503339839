// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONREMOTE_H
#define STATIONREMOTE_H

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ControlServer.h"
#include "StationControl.h"
#include "StationFrame.h"

// The station window driven from outside (zelmprog-remote(7)): each request
// does what the window's own button or entry does, with the same refusals,
// and a locked window refuses what it would refuse its operator. Requests
// come on the GUI thread (the server posts them to the frame); the window
// tells its boards, stages, lot end, adapters and jobs to every subscribed
// client, in the words zelmprog serve uses.
class StationRemote : public StationControl, public StationListener {
 public:
  explicit StationRemote(StationFrame& frame);
  ~StationRemote() override;  // the server stops first
  StationRemote(const StationRemote&) = delete;
  StationRemote& operator=(const StationRemote&) = delete;

  // Binds the socket (and TCP when asked); false with `error`, nothing listening.
  bool start(const ControlOptions& options, std::string& error);
  ControlServer& server() { return *control; }

  nlohmann::json handleRequest(const std::string& name, const nlohmann::json& request) override;

  void boardStarted(int slot, const std::string& port) override;
  void stageChanged(int slot, const std::string& port, const std::string& stage, unsigned long done,
                    unsigned long total) override;
  void boardEnded(int slot, const std::string& port, const std::string& adapterSerial,
                  const BoardOutcome& outcome) override;
  void lotCompleted() override;
  void runEnded(const StationCounts& run, bool stopped) override;
  void adapterChanged(bool plugged, const std::string& port, const std::string& serial) override;
  void jobOpened(const std::string& path) override;

 private:
  nlohmann::json status() const;
  nlohmann::json lot() const;
  nlohmann::json open(const nlohmann::json& request);
  nlohmann::json set(const nlohmann::json& request);
  nlohmann::json tile(const nlohmann::json& request);
  // The window's status line after a refused command: the reason it gives its operator.
  nlohmann::json refused(const std::string& fallback) const;

  StationFrame& frame;
  // A tile's last board as told, for status.
  struct Told {
    std::string stage;
    unsigned long done = 0, total = 0;
    bool ended = false;
    BoardOutcome outcome;
  };
  std::map<int, Told> told;
  std::unique_ptr<ControlServer> control;
};

#endif
