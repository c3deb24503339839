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
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread thread(std::move(work));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace stopsignals
