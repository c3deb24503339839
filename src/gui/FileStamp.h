// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FILESTAMP_H
#define FILESTAMP_H

#include <wx/string.h>

#include <cstdint>

// What a file was at one moment, enough to tell that a build has rewritten
// it: a new inode (written beside and renamed over), a new size, or a new
// modification time to the nanosecond. A file that is missing is a stamp too.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSeconds = 0;
  long mtimeNanoseconds = 0;

  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file `path` names, its symbolic links followed.
FileStamp fileStamp(const wxString& path);

#endif
