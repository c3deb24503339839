// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageName.h"

wxString imageNameFor(const wxString& path) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == wxString::npos ? 0 : slash + 1;
  // Leading dots belong to the name: ".hex" is a hidden file without an extension.
  size_t stemStart = nameStart;
  while (stemStart < path.length() && path[stemStart] == '.') ++stemStart;
  const size_t dot = path.find_last_of('.');
  if (dot == wxString::npos || dot < stemStart) return path + ".bin";
  return path.Left(dot) + ".bin";
}
