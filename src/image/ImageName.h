// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef IMAGENAME_H
#define IMAGENAME_H

#include <wx/string.h>

// The binary image beside an Intel HEX file: the extension of its file name
// replaced by ".bin" ("tiny.ihx", "tiny.HEX" give "tiny.bin"); a name without
// one (a dot in a folder's name does not count, nor the leading dot of a
// hidden file such as ".hex") gets ".bin" appended.
wxString imageNameFor(const wxString& path);

#endif
