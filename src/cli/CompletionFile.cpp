// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the bash completion from its template at build time, the chip
// table's names put in: @CHIPS@ becomes "89S51 89S52 ...", @SIM_PORTS@ the
// simulated ports of the same chips.
// Usage: zelm-completion-file TEMPLATE OUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChipTable.h"

namespace {

std::string replaced(std::string text, const std::string& mark, const std::string& by) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zelm-completion-file TEMPLATE OUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "zelm-completion-file: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> ports;
  for (const std::string& name : chipNames()) ports.push_back("sim:" + name);
  std::string out = replaced(text.str(), "@CHIPS@", joinWords(chipNames(), " ", " "));
  out = replaced(out, "@SIM_PORTS@", joinWords(ports, " ", " "));
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "zelm-completion-file: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
