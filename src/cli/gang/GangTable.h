// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef GANGTABLE_H
#define GANGTABLE_H

#include <string>
#include <vector>

#include "RunReport.h"

// The human table: one header, then rows printed as they come, aligned by
// widths fixed at the start (the error, last, is as long as it is).
class GangTableFormat {
 public:
  GangTableFormat(const std::vector<std::string>& shortPorts,
                  const std::vector<std::string>& serials);
  std::string header() const;
  std::string row(const BoardRow& row) const;
  // A "Number" column, for runs that write serial numbers.
  bool numberColumn = false;
  // The line under the table that says what its "*" means; "" without one.
  std::string legend(const std::vector<BoardRow>& rows) const;

 private:
  std::size_t portWidth = 4;
  std::size_t serialWidth = 6;
};

// "12 boards: 11 ok, 1 failed" (", 1 stopped" when some were).
std::string countsText(const BoardCounts& counts);

#endif
