// SPDX-License-Identifier: GPL-3.0-or-later
// The core library as built, read with nm: what it holds at namespace scope
// that anyone may change, and which of its files call which.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LayoutLibraries.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// nm's "library:object:" prefix, then the rest of the line.
bool splitMember(const std::string& line, std::string& object, std::string& rest) {
  const size_t first = line.find(':');
  if (first == std::string::npos) return false;
  const size_t second = line.find(':', first + 1);
  if (second == std::string::npos) return false;
  object = line.substr(first + 1, second - first - 1);
  rest = line.substr(second + 1);
  return true;
}

}  // namespace

TEST(CoreLayout, NothingMutableAtNamespaceScopeButTheGivenNames) {
  const std::string listing =
      run("nm -C --format=sysv --defined-only '" ZELM_CORE_LIBRARY "' 2>/dev/null");
  ASSERT_FALSE(listing.empty()) << "nm found nothing in " ZELM_CORE_LIBRARY;

  // The chip codes and the lock-read instruction are variables by their given names.
  const std::set<std::string> given = {"Dravik::DRAVIK_89S51", "Dravik::DRAVIK_89S52",
                                       "Dravik::DRAVIK_89S8253", "Read_LOCK_BITS"};
  std::set<std::string> found;
  for (const std::string& line : lines(listing)) {
    // Name|Value|Class|Type|Size|Line|Section; D and B are global data.
    std::vector<std::string> field;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '|');) field.push_back(trim(f));
    if (field.size() < 7 || (field[2] != "D" && field[2] != "B")) continue;
    const std::string& section = field[6];
    // Constants whose value needs a relocation live in .data.rel.ro: not writable.
    if (section.rfind(".data.rel.ro", 0) == 0) continue;
    if (section.rfind(".data", 0) != 0 && section.rfind(".bss", 0) != 0) continue;
    // The compiler's and the sanitizers' own (__odr_asan_gen_...).
    if (field[0].rfind("__", 0) == 0) continue;
    found.insert(field[0]);
  }
  std::set<std::string> extra;
  for (const std::string& name : found)
    if (!given.count(name)) extra.insert(name);
  std::string shown;
  for (const std::string& name : extra) shown += " " + name;
  EXPECT_TRUE(extra.empty()) << "mutable at namespace scope in the core:" << shown;
  EXPECT_TRUE(found.count("Read_LOCK_BITS"));
}

TEST(CoreLayout, NoTwoFilesOfTheCoreCallEachOtherInALoop) {
  const std::string defined = run("nm -A --defined-only '" ZELM_CORE_LIBRARY "' 2>/dev/null");
  const std::string undefined = run("nm -A -u '" ZELM_CORE_LIBRARY "' 2>/dev/null");
  ASSERT_FALSE(defined.empty());

  // Strong definitions only: inline functions and templates (W, V, u) are
  // defined in every file that uses them.
  std::map<std::string, std::string> definedIn;
  for (const std::string& line : lines(defined)) {
    std::string object, rest;
    if (!splitMember(line, object, rest)) continue;
    std::istringstream in(rest);
    std::string value, type, name;
    in >> value >> type >> name;
    if (type == "T" || type == "D" || type == "B" || type == "R") definedIn.emplace(name, object);
  }
  std::map<std::string, std::set<std::string>> calls;
  for (const std::string& line : lines(undefined)) {
    std::string object, rest;
    if (!splitMember(line, object, rest)) continue;
    std::istringstream in(rest);
    std::string type, name;
    in >> type >> name;
    const auto at = definedIn.find(name);
    if (at != definedIn.end() && at->second != object) calls[object].insert(at->second);
  }
  ASSERT_FALSE(calls.empty());

  // A file that reaches itself through the others is in a loop.
  for (const auto& start : calls) {
    std::set<std::string> seen;
    std::vector<std::string> todo(start.second.begin(), start.second.end());
    while (!todo.empty()) {
      const std::string next = todo.back();
      todo.pop_back();
      if (!seen.insert(next).second) continue;
      const auto onward = calls.find(next);
      if (onward != calls.end())
        todo.insert(todo.end(), onward->second.begin(), onward->second.end());
    }
    EXPECT_FALSE(seen.count(start.first)) << start.first << " calls itself through other files";
  }
}

namespace {

// "zelm_core=/path/libzelm_core.a;zelm_runner=..." as the build passes it.
std::map<std::string, std::string> builtLibraries() {
  std::map<std::string, std::string> out;
  std::istringstream in(ZELM_LIBRARIES);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace

// Each library calls only those below it: the front ends (zelmprog's
// library, the window's) sit on production and the runner, never on each other.
TEST(LibraryLayout, EachLibraryCallsOnlyTheOnesBelowIt) {
  const std::map<std::string, std::set<std::string>> allowed = {
      {"zelm_core", {}},
      {"zelm_sim", {"zelm_core"}},
      {"zelm_runner", {"zelm_core", "zelm_sim"}},
      {"zelm_production", {"zelm_runner", "zelm_core", "zelm_sim"}},
      {"zelm_station", {"zelm_production", "zelm_runner", "zelm_core", "zelm_sim"}},
      // The remote control: a station's protocol, for zelmprog serve and the window.
      {"zelm_remote", {"zelm_station", "zelm_production", "zelm_runner", "zelm_core", "zelm_sim"}},
      {"zelm_cli",
       {"zelm_remote", "zelm_station", "zelm_production", "zelm_runner", "zelm_core", "zelm_sim"}},
      {"zelm_gui",
       {"zelm_remote", "zelm_station", "zelm_production", "zelm_runner", "zelm_core", "zelm_sim"}},
  };
  const std::map<std::string, std::string> libraries = builtLibraries();
  ASSERT_TRUE(libraries.count("zelm_core") && libraries.count("zelm_cli") &&
              libraries.count("zelm_production"));

  std::map<std::string, std::string> definedIn;  // symbol -> library
  for (const auto& lib : libraries) {
    const std::string defined = run("nm --defined-only '" + lib.second + "' 2>/dev/null");
    ASSERT_FALSE(defined.empty()) << "nm found nothing in " << lib.second;
    for (const std::string& line : lines(defined)) {
      std::istringstream in(line);
      std::string value, type, name;
      in >> value >> type >> name;
      if (type == "T" || type == "D" || type == "B" || type == "R")
        definedIn.emplace(name, lib.first);
    }
  }
  for (const auto& lib : libraries) {
    SCOPED_TRACE(lib.first);
    const auto rule = allowed.find(lib.first);
    ASSERT_NE(rule, allowed.end()) << "a library with no rule: " << lib.first;
    std::map<std::string, std::string> wrong;  // library called -> one symbol
    for (const std::string& line : lines(run("nm -u '" + lib.second + "' 2>/dev/null"))) {
      std::istringstream in(line);
      std::string type, name;
      in >> type >> name;
      const auto at = definedIn.find(name);
      if (at == definedIn.end() || at->second == lib.first) continue;
      if (!rule->second.count(at->second)) wrong.emplace(at->second, name);
    }
    for (const auto& w : wrong)
      ADD_FAILURE() << lib.first << " calls " << w.first << " (" << w.second << ")";
  }
}
