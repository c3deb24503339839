// SPDX-License-Identifier: GPL-3.0-or-later
// What every part of the store may call without calling back: which kind of
// database a location names, how it may be shown, and the notice hook.
#include <atomic>
#include <cctype>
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
