// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProductionFiles.h"

#include <cerrno>
#include <cstring>

#include "FileIo.h"

bool readWholeFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                   std::string& error) {
  FileReadInfo info;
  const int err = readRegularFileBytes(path, bytes, maxBytes, &info);
  if (err == 0) return true;
  if (err == EINVAL) {
    const std::string kind = fileKindText(info.mode);
    error = "Could not read " + path +
            (kind == "not a regular file" ? ": not a regular file"
                                          : ": it is " + kind + ", not a regular file");
  } else if (err == EFBIG) {
    error = "Could not read " + path + ": " + std::to_string(info.size) + " bytes, more than the " +
            std::to_string(maxBytes) + " taken";
  } else {
    error = "Could not read " + path + ": " + std::strerror(err);
  }
  return false;
}
