// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WXSTRINGS_H
#define WXSTRINGS_H

#include <wx/string.h>

#include <string>

// wxString to and from the UTF-8 std::string the libraries speak.
inline std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }
inline wxString wx(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

#endif
