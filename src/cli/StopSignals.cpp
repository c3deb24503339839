// SPDX-License-Identifier: GPL-3.0-or-later
#include "StopSignals.h"

#include <signal.h>

#include <atomic>
#include <cstddef>

namespace stopsignals {
namespace {

// Enough for every adapter one host can hold.
constexpr std::size_t kMaxBoards = 256;
std::atomic<BoardStop*> boards[kMaxBoards];
std::atomic<bool> signalled{false};

void onSignal(int) {
  signalled.store(true);
  for (std::atomic<BoardStop*>& slot : boards)
    if (BoardStop* stop = slot.load()) stop->request();
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or SSH session must not leave the chip half written.
  sigaction(SIGHUP, &action, nullptr);
  // A reader of --json that goes away (| head) must not end the job either:
  // the writes then fail quietly and the job finishes.
  signal(SIGPIPE, SIG_IGN);
}

bool received() { return signalled.load(); }

bool add(BoardStop* stop) {
  for (std::atomic<BoardStop*>& slot : boards) {
    BoardStop* empty = nullptr;
    if (slot.compare_exchange_strong(empty, stop)) {
      // A signal just before the board was added still stops it.
      if (signalled.load()) stop->request();
      return true;
    }
  }
  return false;
}

void remove(BoardStop* stop) {
  for (std::atomic<BoardStop*>& slot : boards) {
    BoardStop* expected = stop;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

std::thread startBlocked(std::function<void()> work) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread thread(std::move(work));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace stopsignals
