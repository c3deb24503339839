// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing and opening a store: above the shared part and both kinds of store.
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>

#include "RecordsStore.h"

namespace {
std::atomic<void (*)(const std::string&)> noticeHook{nullptr};
}  // namespace

void setRecordsNotice(void (*notice)(const std::string& text)) { noticeHook.store(notice); }

void recordsNotice(const std::string& text) {
  if (auto* notice = noticeHook.load()) notice(text);
}

bool isPostgresUrl(const std::string& location) {
  std::string scheme;
  for (char c : location.substr(0, 13))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme.rfind("postgresql://", 0) == 0 || scheme.rfind("postgres://", 0) == 0;
}

std::string shownLocation(const std::string& location) {
  if (!isPostgresUrl(location)) return location;
  static const std::regex userPassword("^(postgres(ql)?://[^:/@?]*):[^@/?]*@", std::regex::icase);
  static const std::regex queryPassword("([?&]password=)[^&]*", std::regex::icase);
  std::string shown = std::regex_replace(location, userPassword, "$1:***@");
  return std::regex_replace(shown, queryPassword, "$1***");
}

OpenedStore openRecordsStore(const std::string& location) {
  if (isPostgresUrl(location)) return openPostgresStore(location);
  return openSqliteStore(location);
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
