// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing and opening a store: above the shared part and both kinds of store.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "RecordsStore.h"

OpenedStore openRecordsStore(const std::string& location) {
  if (isPostgresUrl(location)) return openPostgresStore(location);
  return openSqliteStore(location);
}

OpenedStore openRecordsStoreForReading(const std::string& location) {
  if (isPostgresUrl(location)) return openPostgresStoreForReading(location);
  return openSqliteStoreForReading(location);
}

OpenedStore openDefaultRecordsStore() {
  const std::string path = defaultRecordsPath();
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      OpenedStore opened;
      opened.error =
          "records database " + path + ": could not make " + folder + ": " + std::strerror(errno);
      return opened;
    }
  }
  return openSqliteStore(path);
}
