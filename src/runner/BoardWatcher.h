// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BOARDWATCHER_H
#define BOARDWATCHER_H

#include <functional>
#include <memory>
#include <string>

#include "BoardRunner.h"

// Detections in a row that must find a chip before a placed board counts:
// a board still being pressed into its fixture is not programmed.
constexpr int kPlacedDetections = 2;
// Detection runs at least this often while a front end waits for a board.
constexpr int kDetectPeriodMs = 300;

// One adapter watched for a board placed and a board taken away, between the
// boards of a production loop (zelmprog --repeat, the station's Auto). It
// keeps the adapter's link open between boards and detects on an engine of
// its own, with no log, so that the probes stay out of the boards' logs.
class BoardWatcher {
 public:
  // What the watcher tells while it waits.
  enum class Event {
    CannotOpen,  // the port did not open (`why`); tried again
    Lost,        // an exchange failed (`why`); the port is opened anew
    NoBoard,     // waiting for a board: none is there
    BoardThere,  // waiting for the board to be taken away: it still is
  };
  using Listener = std::function<void(Event event, const std::string& why)>;
  using Stopping = std::function<bool()>;

  // `logFile`: where the opening's lines go ("" for none).
  BoardWatcher(PortSpec port, std::string logFile = std::string());
  ~BoardWatcher();
  BoardWatcher(const BoardWatcher&) = delete;
  BoardWatcher& operator=(const BoardWatcher&) = delete;

  // A link opened elsewhere, used as it stands and never closed here (a
  // test's simulated adapter, the station's sim: that keeps its chip); with
  // `reopenWhenLost` false it is kept even when an exchange on it fails.
  void adopt(std::shared_ptr<Link> link, bool reopenWhenLost = false);
  // A link this watcher opens is kept when an exchange on it fails (sim:,
  // whose chip lives in its link).
  void keepLinkWhenLost() { keepOwn = true; }
  // A stop reaches the probe's detection too, after its exchange under way.
  void setStopToken(std::shared_ptr<StopToken> token) { probe.setStopToken(std::move(token)); }
  // Opens the port unless it is open; false with `why`.
  bool open(std::string& why);
  // Until detection finds a chip kPlacedDetections times in a row (`chip`),
  // or no chip once; false when `stopping` said so first. Every `periodMs`;
  // a stop is seen within 20 ms.
  bool waitFor(bool chip, const Stopping& stopping, const Listener& listener,
               int periodMs = kDetectPeriodMs);
  // The link the boards run on (null while the port is not open).
  const std::shared_ptr<Link>& link() const { return current; }
  // Whether the port was ever open.
  bool everOpened() const { return opened; }
  // Releases the port; a link adopted stays open for its owner.
  void close();

 private:
  PortSpec port;
  std::string logFile;
  ZelmProgrammer probe;
  std::shared_ptr<Link> current;
  bool own = false;            // opened here
  bool reopenAdopted = false;  // an adopted link that is lost is dropped
  bool keepOwn = false;
  bool opened = false;
};

#endif
