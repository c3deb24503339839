// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <functional>
#include <thread>

#include "BoardRunner.h"

// SIGINT, SIGTERM (and SIGHUP) request the stop of every board registered here. The
// handler only loads pointers and makes atomic stores; the boards run on
// threads that block both signals, so a signal never breaks into an exchange.
namespace stopsignals {

// Installs the handlers (once).
void install();
// Whether a signal came since install().
bool received();
// Boards the next signal stops; false when the table is full.
bool add(BoardStop* stop);
void remove(BoardStop* stop);
// Starts `work` on a thread with those signals blocked.
std::thread startBlocked(std::function<void()> work);

}  // namespace stopsignals

#endif
