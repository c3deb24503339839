// SPDX-License-Identifier: GPL-3.0-or-later
#include "GangTable.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string chipText(const BoardRow& row) { return row.chip.empty() ? "-" : "AT" + row.chip; }

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

GangTableFormat::GangTableFormat(const std::vector<std::string>& shortPorts,
                                 const std::vector<std::string>& serials) {
  for (const std::string& p : shortPorts) portWidth = std::max(portWidth, p.size());
  for (const std::string& s : serials) serialWidth = std::max(serialWidth, s.size());
}

std::string GangTableFormat::header() const {
  // Beside the boards' numbers, the adapter's serial must not read as one of them.
  const char* adapter = numberColumn ? "USB serial" : "Serial";
  return "Slot  " + padded("Port", portWidth) + "  " +
         padded(adapter, numberColumn ? std::max(serialWidth, std::size_t{10}) : serialWidth) +
         "  " + padded("Chip", 9) + "  " + padded("Result", 10) + "    Bytes  Seconds  " +
         (numberColumn ? padded("Number", 12) + "  " : std::string()) + "Error\n";
}

std::string GangTableFormat::row(const BoardRow& row) const {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%7lu  %7s", row.bytes, secondsText(row.seconds).c_str());
  char slot[16];
  std::snprintf(slot, sizeof slot, "%4d", row.slot);
  std::string line = std::string(slot) + "  " + padded(row.shortPort, portWidth) + "  " +
                     padded(row.serial.empty() ? "-" : row.serial,
                            numberColumn ? std::max(serialWidth, std::size_t{10}) : serialWidth) +
                     "  " + padded(chipText(row), 9) + "  " + padded(resultText(row), 10) + "  " +
                     numbers;
  if (numberColumn) {
    const std::string number =
        row.number.empty() ? "-" : row.number + (row.numberReused ? "*" : "");
    line += "  " + (row.error.empty() ? number : padded(number, 12));
  }
  if (!row.error.empty()) line += "  " + row.error;
  return line + "\n";
}

std::string GangTableFormat::legend(const std::vector<BoardRow>& rows) const {
  if (!numberColumn) return std::string();
  for (const BoardRow& row : rows)
    if (row.numberReused) return "* a number a failed board gave back, used again\n";
  return std::string();
}

std::string countsText(const BoardCounts& counts) {
  std::string text = std::to_string(counts.boards) +
                     (counts.boards == 1 ? " board: " : " boards: ") + std::to_string(counts.ok) +
                     " ok, " + std::to_string(counts.failed) + " failed";
  if (counts.stopped > 0) text += " (" + std::to_string(counts.stopped) + " stopped)";
  return text;
}
