// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileStamp.h"

#include <sys/stat.h>

#include "FileIo.h"

bool FileStamp::operator==(const FileStamp& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
}

FileStamp fileStamp(const wxString& path) {
  FileStamp stamp;
  struct stat st;
  if (stat(pathBytes(path).c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtimeNanoseconds = st.st_mtim.tv_nsec;
  return stamp;
}
