// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JOBRESULT_H
#define JOBRESULT_H

#include <wx/string.h>

#include <vector>

// The outcome of one exchange, or of an operation made of exchanges: a value,
// or a failure text that tells the user what went wrong.
struct LinkResult {
  bool ok = true;
  unsigned long value = 0;
  wxString failure;
  // The adapter answered, but no chip took "p" (taken out since detection).
  bool noChip = false;
  // A stop was requested: the operation ended after the exchange under way.
  bool stopped = false;

  static LinkResult success(unsigned long value = 0) {
    return LinkResult{true, value, wxString(), false, false};
  }
  static LinkResult fail(const wxString& why) { return LinkResult{false, 0, why, false, false}; }
  static LinkResult stoppedHere() {
    LinkResult r = fail("Stopped");
    r.stopped = true;
    return r;
  }
  explicit operator bool() const { return ok; }
};

// The outcome of a flash job, with the text for the status line ("OK",
// "Verify OK", "Canceled" or what stopped it) and what a caller needs to
// tell the kinds of failure apart.
struct JobResult {
  enum Kind {
    Ok,
    Canceled,
    Adapter,   // an exchange failed: no reply, hang-up, garbage
    Mismatch,  // verify found a difference
    File,      // the image or the dump file
    TooLarge,  // the image does not fit the chip
    NoChip,    // no chip answered "p": taken out since detection
  };
  Kind kind = Ok;
  wxString text;
  // Mismatch: where, and the two bytes. programImage: the bytes written
  // before it ended (all of them when it went well).
  unsigned long address = 0;
  int fileByte = -1;
  int flashByte = -1;
  // readFlash: the bytes read (also those read before a stop).
  std::vector<unsigned char> bytes;

  explicit operator bool() const { return kind == Ok; }
};

#endif
