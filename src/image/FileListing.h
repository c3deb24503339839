// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FILELISTING_H
#define FILELISTING_H

#include <wx/string.h>

#include <cstddef>

// The viewer's hex listing: "\n0x00  :", then "%02X " per byte, and after every
// tenth byte the next row's label "\n0x%02x  : " (the offset of its first byte).
wxString hexListing(const unsigned char* data, std::size_t size);

#endif
