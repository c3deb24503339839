// SPDX-License-Identifier: GPL-3.0-or-later
// `zelmprog records` and `zelmprog stats`: what production runs recorded.
#include <time.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "LotSummary.h"
#include "Production.h"
#include "RecordsColumns.h"
#include "RecordsStore.h"

namespace {

// Prints the message, then hands back kExitUsage, so a caller can report and set its exit code in
// one expression.
int usage(const std::string& what) {
  std::fprintf(stderr, "zelmprog: %s\nRun 'zelmprog --help' for usage.\n", what.c_str());
  return kExitUsage;
}

// An indent of -1 puts the whole object on one line, which the one-object-per-line output relies
// on. Bytes that are not UTF-8 are replaced, where the default handler would throw.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// The times this program writes (2027-01-03T19:56:21.724Z) and what people
// type: a date (its midnight), a minute, a second, a fraction; then Z, an
// offset (+01:00, -0530, +02) or nothing for UTC; a blank for the T.
// False with the reason for anything else, 2027-02-30 included.
bool parseTime(const std::string& text, std::int64_t& ms, std::string& why) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n, long& value) {
    if (i + n > text.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  const auto take = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  why =
      "not a time (2027-01-03, 2027-01-03T19:56, 2027-01-03T19:56:21.724Z, +01:00 for an "
      "offset; UTC when none)";
  long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!digits(4, year) || !take('-') || !digits(2, month) || !take('-') || !digits(2, day))
    return false;
  if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
    ++i;
    if (!digits(2, hour) || !take(':') || !digits(2, minute)) return false;
    if (take(':')) {
      if (!digits(2, second)) return false;
      if (take('.') || take(',')) {
        // Milliseconds: the first three digits count, more are allowed.
        std::size_t n = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++n)
          if (n < 3) fraction = fraction * 10 + (text[i] - '0');
        if (n == 0) return false;
        for (; n < 3; ++n) fraction *= 10;
      }
    }
  }
  long offset = 0;  // minutes east of UTC
  if (take('Z') || take('z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i++] == '-' ? -1 : 1;
    long oh = 0, om = 0;
    if (!digits(2, oh)) return false;
    // The minutes after a ':' or straight after the hours; "+hh" has none.
    if ((take(':') || i < text.size()) && !digits(2, om)) return false;
    if (oh > 23 || om > 59) {
      why = "the offset is out of range (at most 23:59 either way)";
      return false;
    }
    offset = sign * (oh * 60 + om);
  }
  if (i != text.size()) return false;
  if (month < 1 || month > 12) {
    why = "month " + std::to_string(month) + " is not 1 to 12";
    return false;
  }
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) {
    why = text.substr(0, 10) + " is no day of the calendar (month " + std::to_string(month) +
          " has " + std::to_string(daysInMonth(year, static_cast<unsigned>(month))) + " days)";
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) {
    why = "the time of day is out of range (00:00:00 to 23:59:59)";
    return false;
  }
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  ms = ((days * 24 + hour) * 60 + minute - offset) * 60000 + second * 1000 + fraction;
  return true;
}

std::string timeText(std::int64_t ms) { return recordTimeText(ms); }

// Quotes a field only where a comma, quote or line break would split it; a quote inside is
// doubled. The text a"b,c becomes "a""b,c", and an empty field stays empty.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The first words a record's command may have, and the two that are none.
const char* const kCommandWords[] = {"all",   "programming", "write", "verify", "read",   "info",
                                     "erase", "blank-check", "lock",  "run",    "station"};

// The filter the command line asked for; false after a usage error.
bool filterOf(const Invocation& inv, RecordFilter& filter, int& code) {
  const RecordQuery& q = inv.query;
  std::int64_t ms = 0;
  std::string why;
  if (!q.from.empty()) {
    if (!parseTime(q.from, ms, why)) {
      code = usage("--from: '" + q.from + "': " + why);
      return false;
    }
    filter.fromMs = ms;
  }
  if (!q.to.empty()) {
    if (!parseTime(q.to, ms, why)) {
      code = usage("--to: '" + q.to + "': " + why);
      return false;
    }
    filter.toMs = ms;
  }
  if (!q.number.empty()) {
    std::uint64_t n = 0;
    if (!parseSerialValue(q.number, n) || n > static_cast<std::uint64_t>(INT64_MAX)) {
      code = usage("--number: '" + q.number + "' is not a number");
      return false;
    }
    filter.serial = static_cast<std::int64_t>(n);
  }
  if (!q.port.empty()) {
    // ttyUSB0 and pts/3 name /dev/ttyUSB0 and /dev/pts/3, as -P takes them.
    filter.port = q.port[0] != '/' && q.port.rfind("sim:", 0) != 0 ? "/dev/" + q.port : q.port;
  }
  // The words the tables show, in either case; "ok" as the run's table says it.
  std::string result;
  for (char c : q.result) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (result == "passed" || result == "ok") {
    filter.result = ResultFilter::Passed;
  } else if (result == "failed") {
    filter.result = ResultFilter::Failed;
  } else if (result == "stopped") {
    filter.result = ResultFilter::Stopped;
  } else if (!result.empty()) {
    code = usage("--result: '" + q.result + "' is not passed, failed or stopped");
    return false;
  }
  // stats counts programming runs unless told otherwise; records lists all.
  std::string command =
      q.command.empty() && inv.tool == Tool::Stats ? kProgrammingCommands : q.command;
  if (!command.empty()) {
    bool known = false;
    std::string words;
    for (const char* w : kCommandWords) {
      known = known || command == w;
      words += (words.empty() ? "" : ", ") + std::string(w);
    }
    if (!known) {
      code = usage("--command: '" + command + "' is none of " + words);
      return false;
    }
    if (command != "all") filter.command = command;
  }
  return true;
}

std::unique_ptr<RecordsStore> openStore(const Invocation& inv, int& code) {
  const std::string location = recordsLocation(inv);
  // Only read: nothing is made, upgraded or locked for a listing.
  OpenedStore opened =
      openRecordsStoreForReading(location.empty() ? defaultRecordsPath() : location);
  if (!opened) {
    std::fprintf(stderr, "zelmprog: error: %s\n", opened.error.c_str());
    code = kExitFile;
    return nullptr;
  }
  return std::move(opened.store);
}

// The record's fields as the records table gives them, with the envelope
// of every JSON line.
nlohmann::json recordJson(const BoardRecord& r) {
  nlohmann::json j = {{"v", 1}, {"event", "record"}};
  for (const auto& [key, value] : recordJsonFields(r)) {
    switch (value.kind) {
      case RecordValue::Absent:
        break;
      case RecordValue::Null:
        j[key] = nullptr;
        break;
      case RecordValue::Bool:
        j[key] = value.flag;
        break;
      case RecordValue::Int:
        j[key] = value.number;
        break;
      case RecordValue::UInt:
        j[key] = value.unsignedNumber;
        break;
      case RecordValue::Text:
        j[key] = value.text;
        break;
      case RecordValue::Steps: {
        nlohmann::json steps = nlohmann::json::array();
        for (const BoardStep& s : r.steps)
          steps.push_back({{"name", s.name}, {"passed", s.passed}, {"ms", s.durationMs}});
        j[key] = steps;
        break;
      }
    }
  }
  return j;
}

}  // namespace

int runRecords(const Invocation& inv) {
  RecordFilter filter;
  int code = 0;
  if (!filterOf(inv, filter, code)) return code;
  std::unique_ptr<RecordsStore> store = openStore(inv, code);
  if (!store) return code;
  // Each record is printed as the database gives it: a line's million
  // records are never held at once.
  if (inv.query.csv)
    std::fputs(recordsCsvHeader().c_str(), stdout);
  else if (!inv.json)
    std::fputs(recordsListingHeader().c_str(), stdout);
  std::int64_t count = 0;
  bool written = true;
  const StoreResult listed = store->eachRecord(filter, [&](const BoardRecord& r) {
    const std::string line = inv.json        ? dump(recordJson(r)) + "\n"
                             : inv.query.csv ? recordCsvLine(r)
                                             : recordListingLine(r);
    ++count;
    written = std::fputs(line.c_str(), stdout) >= 0;
    return written;
  });
  if (!listed) {
    std::fprintf(stderr, "zelmprog: error: %s\n", listed.error.c_str());
    return kExitFile;
  }
  if (std::fflush(stdout) != 0 || !written) {
    std::fprintf(stderr, "zelmprog: error: standard output: the records could not be written\n");
    return kExitFile;
  }
  if (!inv.json && !inv.query.csv && inv.verbosity != Verbosity::Quiet)
    std::fprintf(stderr, "%lld %s in %s\n", static_cast<long long>(count),
                 count == 1 ? "record" : "records", store->location().c_str());
  return showSerialsInDoubt(inv, *store);
}

int runStats(const Invocation& inv) {
  RecordFilter filter;
  int code = 0;
  if (!filterOf(inv, filter, code)) return code;
  std::unique_ptr<RecordsStore> store = openStore(inv, code);
  if (!store) return code;
  if (!inv.query.html.empty()) {
    const StoreResult page = writeLotSummary(*store, filter, inv.query.html);
    if (!page) {
      std::fprintf(stderr, "zelmprog: error: %s\n", page.error.c_str());
      return kExitFile;
    }
    if (inv.verbosity == Verbosity::Verbose)
      std::fprintf(stderr, "Lot summary written to %s\n", inv.query.html.c_str());
  }
  RecordStats stats;
  const StoreResult got = store->stats(filter, stats);
  if (!got) {
    std::fprintf(stderr, "zelmprog: error: %s\n", got.error.c_str());
    return kExitFile;
  }
  const std::string commands = filter.command ? *filter.command : "all";
  const auto groups = [](const std::vector<RecordStats::Group>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const RecordStats::Group& g : list)
      a.push_back({{"name", g.name},
                   {"total", g.total},
                   {"passed", g.passed},
                   {"failed", g.failed},
                   {"stopped", g.stopped}});
    return a;
  };
  std::string text;
  if (inv.json) {
    nlohmann::json j = {{"v", 1},
                        {"event", "stats"},
                        {"command", commands},
                        {"total", stats.total},
                        {"passed", stats.passed},
                        {"failed", stats.failed},
                        {"stopped", stats.stopped},
                        {"yield_percent", stats.yieldPercent},
                        {"boards_per_hour", stats.boardsPerHour},
                        {"per_port", groups(stats.perPort)},
                        {"per_failure", groups(stats.perFailure)}};
    if (stats.total > 0) {
      j["first"] = timeText(stats.firstMs);
      j["last"] = timeText(stats.lastMs);
    }
    text = dump(j) + "\n";
  } else if (inv.query.csv) {
    text = "group,name,total,passed,failed,stopped\n";
    const auto counts = [](const auto& g) {
      return std::to_string(g.total) + "," + std::to_string(g.passed) + "," +
             std::to_string(g.failed) + "," + std::to_string(g.stopped) + "\n";
    };
    text += "all,," + counts(stats);
    for (const RecordStats::Group& g : stats.perPort)
      text += "port," + csvField(g.name) + "," + counts(g);
    for (const RecordStats::Group& g : stats.perFailure)
      text += "failure," + csvField(g.name) + "," + counts(g);
  } else {
    char line[200];
    std::snprintf(
        line, sizeof line,
        "Command     %s\nTotal       %lld\nPassed      %lld\nFailed      %lld\n"
        "Stopped     %lld\nYield       %.1f %%\nPer hour    %.1f boards\n",
        commands == kProgrammingCommands ? "programming (write, run, station)" : commands.c_str(),
        static_cast<long long>(stats.total), static_cast<long long>(stats.passed),
        static_cast<long long>(stats.failed), static_cast<long long>(stats.stopped),
        stats.yieldPercent, stats.boardsPerHour);
    text = line;
    if (stats.total > 0)
      text += "From        " + timeText(stats.firstMs) + "\nTo          " + timeText(stats.lastMs) +
              "\n";
    if (!stats.perPort.empty()) text += "Per port\n";
    for (const RecordStats::Group& g : stats.perPort) {
      std::snprintf(line, sizeof line, "  %-20s %lld %s, %lld passed, %lld failed, %lld stopped\n",
                    g.name.c_str(), static_cast<long long>(g.total),
                    g.total == 1 ? "board" : "boards", static_cast<long long>(g.passed),
                    static_cast<long long>(g.failed), static_cast<long long>(g.stopped));
      text += line;
    }
    if (!stats.perFailure.empty()) text += "Per failure\n";
    for (const RecordStats::Group& g : stats.perFailure) {
      std::snprintf(line, sizeof line, "  %-20s %lld\n", g.name.c_str(),
                    static_cast<long long>(g.failed) + g.stopped);
      text += line;
    }
  }
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}
