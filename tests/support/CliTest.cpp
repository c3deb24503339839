// SPDX-License-Identifier: GPL-3.0-or-later
#include "CliTest.h"

#include <sstream>

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    lines.push_back(j);
  }
  return lines;
}

CliRun CliSim::run(std::vector<std::string> args, CliOptions options) {
  args.push_back("-P");
  args.push_back(sim.portName());
  if (options.cwd.empty()) options.cwd = dir.path();
  return runZelmprog(args, options);
}
