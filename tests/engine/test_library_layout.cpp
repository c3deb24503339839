// SPDX-License-Identifier: GPL-3.0-or-later
// The libraries as built, read with nm: what the lower ones hold at namespace
// scope that anyone may change, which of their files call which, which
// library calls which, and who calls the databases, zlib, OpenSSL and toml++.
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

// "zelm_base=/path/libzelm_base.a;zelm_chip=..." as the build passes it.
std::map<std::string, std::string> builtLibraries() {
  std::map<std::string, std::string> out;
  std::istringstream in(ZELM_LIBRARIES);
  for (std::string item; std::getline(in, item, ';');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// What each library stands on directly; it may call those and whatever they
// stand on, nothing else. The front ends (zelm_cli, zelm_gui) stand on no
// other front end, and nothing stands on them.
const std::map<std::string, std::set<std::string>>& standsOn() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"zelm_base", {}},
      {"zelm_chip", {}},
      {"zelm_image", {"zelm_base"}},
      {"zelm_link", {"zelm_base"}},
      {"zelm_engine", {"zelm_link", "zelm_image", "zelm_chip"}},
      {"zelm_sim", {"zelm_link", "zelm_chip"}},
      {"zelm_ports", {"zelm_sim", "zelm_link", "zelm_chip"}},
      {"zelm_runner", {"zelm_engine", "zelm_ports"}},
      {"zelm_records", {"zelm_image", "zelm_chip"}},
      {"zelm_production", {"zelm_runner", "zelm_records"}},
      {"zelm_station", {"zelm_production"}},
      {"zelm_cli", {"zelm_production"}},
      {"zelm_gui", {"zelm_station"}},
  };
  return table;
}

// Every library below `library`: what it stands on, and below that.
std::set<std::string> below(const std::string& library) {
  std::set<std::string> out;
  std::vector<std::string> todo = {library};
  while (!todo.empty()) {
    const auto at = standsOn().find(todo.back());
    todo.pop_back();
    if (at == standsOn().end()) continue;
    for (const std::string& next : at->second)
      if (out.insert(next).second) todo.push_back(next);
  }
  return out;
}

// The lower libraries: no display, no simulator, no board runner in them.
const std::set<std::string> kLowerLibraries = {"zelm_base", "zelm_chip",   "zelm_image",
                                               "zelm_link", "zelm_engine", "zelm_records"};

bool strongType(const std::string& type) {
  return type == "T" || type == "D" || type == "B" || type == "R";
}

}  // namespace

TEST(LibraryLayout, NothingMutableAtNamespaceScopeButTheGivenNames) {
  const std::map<std::string, std::string> libraries = builtLibraries();
  std::string listing;
  for (const std::string& lib : kLowerLibraries) {
    ASSERT_TRUE(libraries.count(lib)) << lib << " not built";
    const std::string one =
        run("nm -C --format=sysv --defined-only '" + libraries.at(lib) + "' 2>/dev/null");
    ASSERT_FALSE(one.empty()) << "nm found nothing in " << libraries.at(lib);
    listing += one;
  }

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
  EXPECT_TRUE(extra.empty()) << "mutable at namespace scope below the runner:" << shown;
  EXPECT_TRUE(found.count("Read_LOCK_BITS"));
}

namespace {

void filesCallNoLoop(const std::string& library) {
  const std::string defined = run("nm -A --defined-only '" + library + "' 2>/dev/null");
  const std::string undefined = run("nm -A -u '" + library + "' 2>/dev/null");
  ASSERT_FALSE(defined.empty()) << "nm found nothing in " << library;

  // Strong definitions only: inline functions and templates (W, V, u) are
  // defined in every file that uses them.
  std::map<std::string, std::string> definedIn;
  for (const std::string& line : lines(defined)) {
    std::string object, rest;
    if (!splitMember(line, object, rest)) continue;
    std::istringstream in(rest);
    std::string value, type, name;
    in >> value >> type >> name;
    if (strongType(type)) definedIn.emplace(name, object);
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

}  // namespace

// Within one lower library (between libraries, the table rules).
TEST(LibraryLayout, NoTwoFilesOfALowerLibraryCallEachOtherInALoop) {
  const std::map<std::string, std::string> libraries = builtLibraries();
  for (const std::string& lib : kLowerLibraries) {
    SCOPED_TRACE(lib);
    ASSERT_TRUE(libraries.count(lib)) << lib << " not built";
    filesCallNoLoop(libraries.at(lib));
  }
}

// The table itself: no loop, no front end below anything, every library
// named in it exists in the table.
TEST(LibraryLayout, TheTableRunsOneWayAndNoFrontEndStandsOnAnother) {
  const std::set<std::string> frontEnds = {"zelm_cli", "zelm_gui"};
  for (const auto& row : standsOn()) {
    SCOPED_TRACE(row.first);
    const std::set<std::string> under = below(row.first);
    EXPECT_FALSE(under.count(row.first)) << row.first << " stands on itself";
    for (const std::string& lib : under) {
      EXPECT_TRUE(standsOn().count(lib)) << lib << " has no row";
      EXPECT_FALSE(frontEnds.count(lib)) << row.first << " stands on the front end " << lib;
    }
  }
}

// Each library calls only those below it in the table, read from every pair
// of built libraries: nothing below calls what is above, and no front end
// (zelmprog's library, the window's) calls another.
TEST(LibraryLayout, EachLibraryCallsOnlyTheOnesBelowIt) {
  const std::map<std::string, std::string> libraries = builtLibraries();
  ASSERT_TRUE(libraries.count("zelm_base") && libraries.count("zelm_engine") &&
              libraries.count("zelm_cli") && libraries.count("zelm_records"));

  std::map<std::string, std::string> definedIn;  // symbol -> library
  for (const auto& lib : libraries) {
    const std::string defined = run("nm --defined-only '" + lib.second + "' 2>/dev/null");
    ASSERT_FALSE(defined.empty()) << "nm found nothing in " << lib.second;
    for (const std::string& line : lines(defined)) {
      std::istringstream in(line);
      std::string value, type, name;
      in >> value >> type >> name;
      if (strongType(type)) definedIn.emplace(name, lib.first);
    }
  }
  for (const auto& lib : libraries) {
    SCOPED_TRACE(lib.first);
    ASSERT_TRUE(standsOn().count(lib.first)) << "a library with no row: " << lib.first;
    const std::set<std::string> allowed = below(lib.first);
    std::map<std::string, std::string> wrong;  // library called -> one symbol
    for (const std::string& line : lines(run("nm -u '" + lib.second + "' 2>/dev/null"))) {
      std::istringstream in(line);
      std::string type, name;
      in >> type >> name;
      const auto at = definedIn.find(name);
      if (at == definedIn.end() || at->second == lib.first) continue;
      if (!allowed.count(at->second)) wrong.emplace(at->second, name);
    }
    for (const auto& w : wrong)
      ADD_FAILURE() << lib.first << " calls " << w.first << " (" << w.second << ")";
  }
}

// SQLite, libpq, zlib, OpenSSL and toml++ (header-only: its instances are
// compiled into whoever includes it) are the records' alone.
TEST(LibraryLayout, OnlyTheRecordsUseTheDatabasesZlibOpenSslAndToml) {
  const std::vector<std::string> cPrefixes = {
      "sqlite3_", "PQ",         "lo_",   "crc32",   "adler32",  "deflate", "inflate",
      "compress", "uncompress", "gz",    "zlib",    "EVP_",     "SHA256",  "SHA1",
      "HMAC",     "PKCS5_",     "RAND_", "CRYPTO_", "OPENSSL_", "ERR_"};
  const std::map<std::string, std::string> libraries = builtLibraries();
  ASSERT_TRUE(libraries.count("zelm_records"));
  for (const auto& lib : libraries) {
    SCOPED_TRACE(lib.first);
    std::set<std::string> wrong;
    for (const std::string& line : lines(run("nm -u '" + lib.second + "' 2>/dev/null"))) {
      std::istringstream in(line);
      std::string type, name;
      in >> type >> name;
      for (const std::string& prefix : cPrefixes)
        if (name.rfind(prefix, 0) == 0) wrong.insert(name);
    }
    for (const std::string& line : lines(run("nm -C '" + lib.second + "' 2>/dev/null")))
      if (line.find("toml::") != std::string::npos) wrong.insert(line);
    // The records themselves: the prefixes find what they use.
    if (lib.first == "zelm_records") {
      for (const char* one : {"sqlite3_open_v2", "PQconnectdbParams", "crc32_z", "EVP_sha256"})
        EXPECT_TRUE(wrong.count(one)) << "the records no longer call " << one;
      continue;
    }
    std::string shown;
    for (const std::string& name : wrong) shown += "\n  " + name;
    EXPECT_TRUE(wrong.empty()) << lib.first << " uses what only the records may:" << shown;
  }
}
