// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RECORDSJOURNAL_H
#define RECORDSJOURNAL_H

#include <cstddef>
#include <string>
#include <vector>

#include "RecordsStore.h"

// The records of passed boards that their database could not take (a full
// disk, a server gone): appended to a file of this user's data folder, one
// line each, made durable (fsync) before the board's outcome is shown, and
// written to the database at the next chance. Each entry carries an id the
// database keeps, so an entry whose replay was cut short after its commit
// is not written twice. One journal per database, named after its location.
class RecordsJournal {
 public:
  // The journal of the records database at `location` (a file or a URL).
  explicit RecordsJournal(const std::string& location);
  const std::string& path() const { return file; }

  // Appends the board's record and its ticket; the record gets its
  // journalId. False with the reason when the journal cannot be written.
  bool hold(BoardRecord& record, const SerialTicket* ticket, std::string& error);

  struct Replay {
    int written = 0;    // entries now in the database
    int left = 0;       // entries still held
    std::string error;  // why the first of those left was not written
  };
  // Writes what the journal holds into `store`, oldest first, and keeps only
  // what could not be written.
  Replay replay(RecordsStore& store);
  // How many entries the journal holds.
  std::size_t held() const;

  // Entry lines, for the tests: a record and ticket to one line and back.
  static std::string encode(const BoardRecord& record, const SerialTicket* ticket);
  static bool decode(const std::string& line, BoardRecord& record, bool& hasTicket,
                     SerialTicket& ticket);

 private:
  std::string file;
};

// The folder of the default records file and of the journals.
std::string recordsDataFolder();

#endif
