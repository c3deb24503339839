// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "ControlServer.h"

using nlohmann::json;

namespace {

// Nesting deeper than this is refused before the parser builds it: a line
// of a million '[' must not take the stack.
constexpr int kMaxDepth = 16;

bool tooDeep(const std::string& line) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : line) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

struct Field {
  const char* name;
  json::value_t type;  // string, boolean, number_integer (any integer)
};

bool isInteger(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Each request's fields and their types; others are ignored.
const std::vector<std::pair<std::string, std::vector<Field>>>& requests() {
  static const std::vector<std::pair<std::string, std::vector<Field>>> table = {
      {"hello", {{"token", json::value_t::string}}},
      {"subscribe", {{"on", json::value_t::boolean}}},
      {"status", {}},
      {"open", {{"job", json::value_t::string}}},
      {"start", {}},
      {"stop", {}},
      {"auto", {{"on", json::value_t::boolean}}},
      {"reset", {}},
      {"set",
       {{"lot", json::value_t::string},
        {"work_order", json::value_t::string},
        {"operator", json::value_t::string},
        {"lot_size", json::value_t::number_integer}}},
      {"tile", {{"slot", json::value_t::number_integer}, {"on", json::value_t::boolean}}},
      {"retry", {}},
  };
  return table;
}

}  // namespace

bool parseRequestLine(const std::string& line, json& request, std::string& reason) {
  request = json();
  if (line.size() > kMaxRequestLine) {
    reason = "The request is longer than " + std::to_string(kMaxRequestLine) + " bytes";
    return false;
  }
  if (line.find('\0') != std::string::npos) {
    reason = "The request holds a NUL byte";
    return false;
  }
  if (tooDeep(line)) {
    reason = "The request nests deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    reason = "The request is not JSON";
    return false;
  }
  if (!parsed.is_object()) {
    reason = "The request must be a JSON object";
    return false;
  }
  auto id = parsed.find("id");
  if (id != parsed.end() && !(id->is_string() || isInteger(*id) || id->is_null())) {
    reason = "The request's \"id\" must be a string or an integer";
    return false;
  }
  // A refusal from here on names the request's id.
  if (id != parsed.end()) request = {{"id", *id}};
  auto name = parsed.find("request");
  if (name == parsed.end() || !name->is_string()) {
    reason = "The request needs a \"request\" string";
    return false;
  }
  const std::string requestName = name->get<std::string>();
  for (const auto& entry : requests()) {
    if (entry.first != requestName) continue;
    for (const Field& field : entry.second) {
      auto value = parsed.find(field.name);
      if (value == parsed.end()) continue;
      const bool fits = field.type == json::value_t::number_integer ? isInteger(*value)
                                                                    : value->type() == field.type;
      if (!fits) {
        const char* kind = field.type == json::value_t::string    ? "a string"
                           : field.type == json::value_t::boolean ? "true or false"
                                                                  : "an integer";
        reason = std::string("The field \"") + field.name + "\" must be " + kind;
        return false;
      }
    }
    request = std::move(parsed);
    return true;
  }
  reason = "Unknown request \"" + requestName + "\"";
  return false;
}

bool resolveJobName(const std::string& jobsDir, const std::string& name, std::string& path,
                    std::string& error) {
  if (jobsDir.empty()) {
    error = "Opening a job needs a jobs folder (--jobs DIR)";
    return false;
  }
  if (name.empty() || name[0] == '/') {
    error = "A job is named inside the jobs folder, never by an absolute path";
    return false;
  }
  if (name.find('\0') != std::string::npos || name.size() > 4096) {
    error = "The job's name is not a file name";
    return false;
  }
  // No ".." part: a name names a file below the folder.
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (name.compare(at, end - at, "..") == 0 && end - at == 2) {
      error = "A job's name may not go up out of the jobs folder";
      return false;
    }
    at = end + 1;
  }
  if (name.size() < 6 || name.compare(name.size() - 5, 5, ".toml") != 0) {
    error = "A job is a .toml file";
    return false;
  }
  char dirReal[PATH_MAX], fileReal[PATH_MAX];
  if (!realpath(jobsDir.c_str(), dirReal)) {
    error = "The jobs folder " + jobsDir + " cannot be read";
    return false;
  }
  const std::string full = std::string(dirReal) + "/" + name;
  if (!realpath(full.c_str(), fileReal)) {
    error = "No job " + name + " in the jobs folder";
    return false;
  }
  const std::string dir = dirReal;
  const std::string file = fileReal;
  // Its real path (symbolic links followed) stays inside the folder.
  if (file.size() <= dir.size() + 1 || file.compare(0, dir.size(), dir) != 0 ||
      (dir != "/" && file[dir.size()] != '/')) {
    error = "The job " + name + " leads out of the jobs folder";
    return false;
  }
  if (file.size() < 6 || file.compare(file.size() - 5, 5, ".toml") != 0) {
    error = "A job is a .toml file";
    return false;
  }
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "The job " + name + " is not a regular file";
    return false;
  }
  path = file;
  return true;
}
