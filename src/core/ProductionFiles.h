// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRODUCTIONFILES_H
#define PRODUCTIONFILES_H

#include <cstddef>
#include <string>

// The whole of the regular file `path` (at most `maxBytes`) into `bytes`:
// true, or false with the user's text in `error`: "Could not read PATH: ...".
bool readWholeFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                   std::string& error);

#endif
