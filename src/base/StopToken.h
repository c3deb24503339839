// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STOPTOKEN_H
#define STOPTOKEN_H

#include <atomic>

// A job's stop token: the stop button (or a signal) requests the stop, the
// byte loops of programming, verifying and dumping test it before each byte,
// and the job re-arms it when it ends. Every engine has its own; the window's
// two engines share one, so that its stop button reaches its job.
class StopToken {
 public:
  void request() { mayRun.store(false); }
  bool requested() const { return !mayRun.load(); }
  void rearm() { mayRun.store(true); }
  // setJobEnable's flag: true while no stop is requested.
  void set(bool enable) { mayRun.store(enable); }
  bool enabled() const { return mayRun.load(); }

 private:
  std::atomic<bool> mayRun{true};
};

#endif
