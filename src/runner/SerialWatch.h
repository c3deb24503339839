// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SERIALWATCH_H
#define SERIALWATCH_H

#include <algorithm>
#include <string>

#include "BoardRunner.h"
#include "RecordsStore.h"

// A board's serial number around its run, for a front end that calls
// runBoard itself: before the first byte of the image goes out (the write
// phase's start, which comes before the engine sends any byte of it) the
// number is marked as being written, and the board is stopped when that
// fails; the write's progress tells whether the number's bytes may have
// gone out. The reporter's calls pass on to `inner`.
class SerialWatch : public BoardReporter {
 public:
  SerialWatch(BoardReporter& inner, RecordsStore& store, SerialTicket& ticket, std::size_t address)
      : inner(inner), store(store), ticket(ticket), address(address) {}

  void started(const BoardRequest& request) override { inner.started(request); }
  void note(const BoardRequest& request, bool verbose, const std::string& text) override {
    inner.note(request, verbose, text);
  }
  void progress(const BoardRequest& request, Phase phase, unsigned long done,
                unsigned long total) override {
    if (phase == Phase::Write && !began && markError.empty()) {
      const StoreResult marked = store.markWriting(ticket, request.port.device);
      if (marked) {
        began = true;
      } else {
        markError = "serial number " + ticket.value +
                    " could not be marked as being written, so the board was not programmed: " +
                    marked.error;
        request.stop->requestForOtherFailure();
      }
    }
    if (phase == Phase::Write && began) {
      written = std::max(written, done);
      if (done >= total) ended = true;
    }
    inner.progress(request, phase, done, total);
  }
  void finished(const BoardRequest& request, const BoardResult& result) override {
    inner.finished(request, result);
  }

  // Whether the board may hold the number's bytes after `result`.
  bool bytesSent(const BoardResult& result) const {
    if (!began) return false;
    if (result.ok() || result.verified || ended) return true;
    // The write goes up from address 0 and tells its progress at the start
    // of each row: bytes up to a row past the last count told may be out.
    constexpr unsigned long kRowMargin = 16;
    return address < written + kRowMargin;
  }
  // Why the board was stopped before its image went out; "" when it was not.
  std::string markError;

 private:
  BoardReporter& inner;
  RecordsStore& store;
  SerialTicket& ticket;
  std::size_t address;
  bool began = false, ended = false;
  unsigned long written = 0;
};

#endif
