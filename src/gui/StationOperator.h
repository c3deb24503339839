// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STATIONOPERATOR_H
#define STATIONOPERATOR_H

#include <string>

#include "SupervisorPassword.h"

// The data folder's station configuration: `supervisor = "pbkdf2-sha256$..."`.
std::string stationConfigPath();
// The stored hash, "" when none is set; false with `error` for a file that
// cannot be read or holds no valid hash line.
bool readSupervisorHash(std::string& hash, std::string& error);
// mkdir -p of the data folder (or any folder of the station's files); false
// with `error`.
bool makeStationFolder(const std::string& folder, std::string& error);
// Writes the hash (the file readable by its owner only); false with `error`.
bool writeSupervisorHash(const std::string& hash, std::string& error);

#endif
