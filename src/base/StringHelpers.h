// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STRINGHELPERS_H
#define STRINGHELPERS_H

#include <cctype>
#include <cstdio>
#include <string>

// The small text helpers every library and program uses alike (no wx: the
// wxString conversions are WxStrings.h).

// `s` in lower case, byte by byte (ASCII letters only: names and schemes).
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A byte as two upper-case hex digits: "5A".
inline std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

#endif
