// SPDX-License-Identifier: GPL-3.0-or-later
// The remote control's request parser on arbitrary lines: it never crashes
// or overflows the stack, and what it accepts is an object with a "request"
// string whose known fields have their types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ControlServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  nlohmann::json request;
  std::string reason;
  if (!parseRequestLine(line, request, reason)) {
    if (reason.empty()) std::abort();
    return 0;
  }
  if (!request.is_object() || !request["request"].is_string()) std::abort();
  if (line.size() > kMaxRequestLine) std::abort();
  // The requests that take "on" have it true or false; others ignore it.
  const std::string name = request["request"];
  const auto on = request.find("on");
  if ((name == "auto" || name == "subscribe" || name == "tile") && on != request.end() &&
      !on->is_boolean())
    std::abort();
  const auto job = request.find("job");
  if (request["request"] == "open" && job != request.end() && !job->is_string()) std::abort();
  return 0;
}
