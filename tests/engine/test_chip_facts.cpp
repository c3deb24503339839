// SPDX-License-Identifier: GPL-3.0-or-later
// A chip's facts live in the chip table only: no other product source spells
// a chip's name in a text, its signature bytes, the words that read its
// signature or write its lock bits, or its flash size. A fourth chip is then a
// row of the table (and the simulator's own model of it), not a hunt through
// the front ends. The simulator's model library keeps its own facts on
// purpose: the table is tested against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChipTable.h"

namespace fs = std::filesystem;

namespace {

// Texts that may spell chip names (as written in the source): the main
// window's About box, whose text is fixed word for word; the chip record's
// named codes, which look their values up in the table by the names they are
// given; an example of a port name, which no new chip changes.
const struct {
  const char* file;
  const char* text;
} kAllowed[] = {
    {"ZelmMain_port.cpp", "Programmer for \\n89S51,89S52 and 89S8253 \\n"},
    {"StationFrame_operator.cpp", "/dev/ttyUSB4 or sim:89S52"},
    {"Dravik.cpp", "89S51"},
    {"Dravik.cpp", "89S52"},
    {"Dravik.cpp", "89S8253"},
};

bool allowed(const fs::path& file, const std::string& literal) {
  for (const auto& a : kAllowed)
    if (file.filename() == a.file && literal == a.text) return true;
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A source split into its string literals and the rest of its code, with the
// comments gone.
struct Lexed {
  std::vector<std::string> literals;
  std::string code;
};

Lexed lex(const std::string& text) {
  Lexed out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out.code += ' ';
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i++];
      std::string literal;
      while (i < text.size() && text[i] != quote) {
        if (text[i] == '\\' && i + 1 < text.size()) literal += text[i++];
        literal += text[i++];
      }
      ++i;
      if (quote == '"') out.literals.push_back(literal);
      out.code += " \"\" ";
    } else {
      out.code += text[i++];
    }
  }
  return out;
}

// The literal numbers of some code, as written, lower case ("0x1e", "4096").
std::set<std::string> numbers(const std::string& code) {
  std::set<std::string> found;
  for (std::size_t i = 0; i < code.size();) {
    const bool starts =
        std::isdigit(static_cast<unsigned char>(code[i])) &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() &&
           (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '\'')) {
      ++end;
    }
    std::string n = lower(code.substr(i, end - i));
    n.erase(std::remove(n.begin(), n.end(), '\''), n.end());
    // Suffixes: 0xACE00000UL is the word 0xace00000.
    while (!n.empty() && (n.back() == 'u' || n.back() == 'l')) n.pop_back();
    found.insert(n);
    i = end;
  }
  return found;
}

std::string hex(unsigned long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*lx", digits, value);
  return text;
}

// The product's sources: the programs' and libraries' under src/, and the
// simulator's program; not the simulator's model library.
std::vector<fs::path> productSources() {
  std::vector<fs::path> files;
  const fs::path root = ZELM_SOURCE_DIR;
  for (const fs::path& top : {root / "src", root / "sim"})
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
      if (p.filename() == "ChipTable.h" || p.filename() == "ChipTable.cpp") continue;
      if (p.parent_path().filename() == "lib" && p.parent_path().parent_path() == root / "sim")
        continue;
      files.push_back(p);
    }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(ChipFacts, NoProductSourceButTheTableSpellsAChipsFacts) {
  std::set<std::string> words;  // signature bytes and instruction words, as numbers
  std::vector<std::string> sizes;
  for (const ChipRow& row : kChipTable) {
    words.insert(hex(row.makerCode, 2));
    words.insert(hex(row.deviceCode, 2));
    for (unsigned long w : row.lockWriteWords) words.insert(hex(w, 8));
    sizes.push_back(std::to_string(row.flashSize));
    sizes.push_back(hex(row.flashSize, 4));
  }
  for (const SignatureScheme& s : kSignatureSchemes) {
    words.insert(hex(s.readMaker, 8));
    words.insert(hex(s.readDevice, 8));
  }

  const std::vector<fs::path> files = productSources();
  ASSERT_GT(files.size(), 50u) << "the sources were not found under " << ZELM_SOURCE_DIR;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Lexed lexed = lex(text.str());
    for (const std::string& literal : lexed.literals)
      for (const ChipRow& row : kChipTable)
        if (lower(literal).find(lower(row.name)) != std::string::npos && !allowed(file, literal))
          ADD_FAILURE() << file.string() << " spells the chip name " << row.name << " in \""
                        << literal << "\"";
    const std::set<std::string> found = numbers(lexed.code);
    for (const std::string& w : words)
      if (found.count(w)) ADD_FAILURE() << file.string() << " spells the chip table's " << w;
    // A flash size is a common buffer size too: only a line that names the
    // flash counts.
    std::istringstream lines(lexed.code);
    for (std::string line; std::getline(lines, line);) {
      if (lower(line).find("flash") == std::string::npos) continue;
      const std::set<std::string> onLine = numbers(line);
      for (const std::string& size : sizes)
        if (onLine.count(size))
          ADD_FAILURE() << file.string() << " spells a chip's flash size " << size << ": " << line;
    }
  }
}

TEST(ChipFacts, TheCheckFindsAFactWhereOneIsSpelt) {
  // The lexer keeps what the scan looks at and drops the comments.
  const Lexed lexed =
      lex("// \"89S52\" 0x73\nint a = 0x73; /* 0x1E */ const char* s = \"AT89S8253\";\n"
          "unsigned long w = 0xACE00000UL; char q = '\"';\n");
  ASSERT_EQ(lexed.literals.size(), 1u);
  EXPECT_EQ(lexed.literals[0], "AT89S8253");
  const std::set<std::string> found = numbers(lexed.code);
  EXPECT_TRUE(found.count("0x73"));
  EXPECT_TRUE(found.count("0xace00000"));
  EXPECT_FALSE(found.count("0x1e"));
  EXPECT_FALSE(numbers("x89 = kCode89;").count("89"));
}
