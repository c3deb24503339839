// SPDX-License-Identifier: GPL-3.0-or-later
// The lot summary: its figures counted in a real SQLite file and a real
// PostgreSQL cluster, its page escaped, and the page `zelmprog stats --html`
// writes rendered by a real browser (headless Chromium), whose text must
// give the figures `zelmprog stats --json` gives for the same records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "CliRun.h"
#include "LotSummary.h"
#include "PgTest.h"
#include "RecordsStore.h"
#include "TestFiles.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ClusterEnvironment : public testing::Environment {
 public:
  void TearDown() override { PgCluster::stopShared(); }
};
testing::Environment* const clusterEnvironment =
    testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// 2027-01-03T08:00:00Z: the lot starts on an hour.
constexpr std::int64_t kStart = 1798963200000;
constexpr std::int64_t kHour = 3600000;

// A port name as a shell or a careless script may give one: markup in it.
const std::string kOddPort = "sim:<b>\"tile\" & 'x'</b>";

BoardRecord board(const std::string& port, std::int64_t timeMs, bool passed,
                  const std::string& failure = "") {
  BoardRecord r;
  r.timeMs = timeMs;
  r.host = "line-2";
  r.user = "ops";
  r.version = "1.1.0";
  r.command = "run lot<7>.toml";
  r.port = port;
  r.chip = "89S52";
  r.signature = "1E 52 06";
  r.fileName = "fw & <boot>.hex";
  r.fileSize = 4096;
  r.imageCrc32 = 0x585DB43B;
  r.imageSha256 = std::string(64, 'c');
  r.boardCrc32 = 0x12345678;
  r.passed = passed;
  r.failure = failure;
  r.exitCode = passed ? 0 : failure == "stopped" ? 130 : 6;
  return r;
}

// What a lot of a morning leaves: three ports over three hours, failures of
// two kinds, stops, and numbers of two series, one counting in tens.
struct Lot {
  LotCounts counts;
  std::map<std::string, LotCounts> perPort;
  std::map<std::int64_t, LotCounts> perHour;
  std::map<std::string, std::int64_t> perFailure;
};

Lot fillLot(RecordsStore& store) {
  Lot lot;
  const auto add = [&](BoardRecord r, const SerialTicket* ticket) {
    BoardRecord written = r;
    const StoreResult w = store.writeRecord(written, ticket);
    EXPECT_TRUE(w) << w.error;
    LotCounts* all[] = {&lot.counts, &lot.perPort[r.port], &lot.perHour[r.timeMs / kHour * kHour]};
    for (LotCounts* c : all) {
      ++c->total;
      if (r.passed)
        ++c->passed;
      else if (r.failure == "stopped")
        ++c->stopped;
      else
        ++c->failed;
    }
    if (!r.passed) ++lot.perFailure[r.failure];
  };
  const std::string ports[] = {"sim:89S52#1", "sim:89S52#2", kOddPort};
  std::int64_t t = kStart;
  for (int i = 0; i < 30; ++i) {
    t += 5 * 60000 + i * 1000;
    const std::string& port = ports[i % 3];
    if (i % 7 == 3)
      add(board(port, t, false, "verify"), nullptr);
    else if (i % 11 == 5)
      add(board(port, t, false, "stopped"), nullptr);
    else if (i == 17)
      add(board(port, t, false, "detect"), nullptr);
    else
      add(board(port, t, true), nullptr);
  }
  // Series "tens": 5000, 5010, 5020 all used: one range.
  const SerialSeries tens{"tens", 5000, 10, INT64_MAX};
  for (int i = 0; i < 3; ++i) {
    SerialTicket ticket;
    EXPECT_TRUE(store.takeSerial(tens, ticket));
    BoardRecord r = board(ports[0], t += 60000, true);
    r.serialValue = std::to_string(ticket.number);
    add(r, &ticket);
  }
  // Series "<lot>": 7000 and 7002 used, 7001 given back by a failed board.
  const SerialSeries odd{"<lot>", 7000, 1, INT64_MAX};
  SerialTicket a, b, c;
  EXPECT_TRUE(store.takeSerial(odd, a));
  EXPECT_TRUE(store.takeSerial(odd, b));
  EXPECT_TRUE(store.takeSerial(odd, c));
  for (SerialTicket* ticket : {&a, &b, &c}) {
    const bool passes = ticket != &b;
    BoardRecord r = board(ports[1], t += 60000, passes, passes ? "" : "verify");
    r.serialValue = "SN-" + std::to_string(ticket->number);
    add(r, ticket);
  }
  return lot;
}

class LotSummaryTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    chmod(work.path().c_str(), 0755);
    if (GetParam() == "sqlite") {
      location = work.file("records.sqlite");
      return;
    }
    static int count = 0;
    PgCluster* cluster = pgDatabaseOrSkip("lot_" + std::to_string(++count), location);
    if (!cluster) return;
  }
  ScopedWorkDir work;
  std::string location;
};

std::string backendName(const testing::TestParamInfo<std::string>& info) {
  return info.param == "sqlite" ? "Sqlite" : "Postgres";
}

}  // namespace

TEST_P(LotSummaryTest, FiguresAreCountedInTheDatabase) {
  OpenedStore opened = openRecordsStore(location);
  ASSERT_TRUE(opened) << opened.error;
  const Lot lot = fillLot(*opened.store);

  LotSummary s;
  const StoreResult built = buildLotSummary(*opened.store, {}, {}, s);
  ASSERT_TRUE(built) << built.error;
  EXPECT_EQ(s.counts, lot.counts);
  ASSERT_GT(lot.counts.stopped, 0);
  EXPECT_DOUBLE_EQ(s.yieldPercent,
                   100.0 * lot.counts.passed / (lot.counts.passed + lot.counts.failed));
  ASSERT_EQ(s.perPort.size(), lot.perPort.size());
  for (const LotGroup& g : s.perPort) EXPECT_EQ(g.counts, lot.perPort.at(g.name)) << g.name;
  EXPECT_EQ(s.bucketMs, kHour);
  ASSERT_EQ(s.perTime.size(), lot.perHour.size());
  for (const LotBucket& b : s.perTime) EXPECT_EQ(b.counts, lot.perHour.at(b.startMs)) << b.startMs;
  std::map<std::string, std::int64_t> failures;
  for (const LotGroup& g : s.perFailure) failures[g.name] = g.counts.total;
  EXPECT_EQ(failures, lot.perFailure);
  ASSERT_EQ(s.images.size(), 1u);
  EXPECT_EQ(s.images[0].crc32, 0x585DB43Bu);
  EXPECT_EQ(s.images[0].boards, lot.counts.total);

  // Numbers run together within their series' step; a number given back
  // leaves a gap; the ends are shown as the boards hold them.
  EXPECT_EQ(s.numbersUsedCount, 5);
  ASSERT_EQ(s.numbersUsed.size(), 3u);
  EXPECT_EQ(s.numbersUsed[0].series, "<lot>");
  EXPECT_EQ(s.numbersUsed[0].first, "SN-7000");
  EXPECT_EQ(s.numbersUsed[0].count, 1);
  EXPECT_EQ(s.numbersUsed[1].first, "SN-7002");
  EXPECT_EQ(s.numbersUsed[2].series, "tens");
  EXPECT_EQ(s.numbersUsed[2].first, "5000");
  EXPECT_EQ(s.numbersUsed[2].last, "5020");
  EXPECT_EQ(s.numbersUsed[2].count, 3);

  // A filter is the same filter as the listing's.
  RecordFilter onOdd;
  onOdd.port = kOddPort;
  LotSummary odd;
  ASSERT_TRUE(buildLotSummary(*opened.store, onOdd, {}, odd));
  EXPECT_EQ(odd.counts, lot.perPort.at(kOddPort));
  ASSERT_EQ(odd.perPort.size(), 1u);
  RecordFilter nothing;
  nothing.fromMs = kStart + 100 * kHour;
  LotSummary empty;
  ASSERT_TRUE(buildLotSummary(*opened.store, nothing, {}, empty));
  EXPECT_EQ(empty.counts, LotCounts{});
  EXPECT_THAT(renderLotSummaryHtml(empty), HasSubstr("No records match."));
}

TEST_P(LotSummaryTest, EveryTextFromTheRecordsIsEscaped) {
  OpenedStore opened = openRecordsStore(location);
  ASSERT_TRUE(opened) << opened.error;
  fillLot(*opened.store);
  LotSummaryInfo info;
  info.lot = "L-7</title><script>alert(1)</script>";
  info.workOrder = "WO \"42\" & co";
  info.operatorName = "O'Neil";
  const std::string page = work.file("lot.html");
  const StoreResult written = writeLotSummary(*opened.store, {}, page, info);
  ASSERT_TRUE(written) << written.error;
  const std::string html = readFile(page);
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<boot>")));
  EXPECT_THAT(html, Not(HasSubstr("<lot")));
  EXPECT_THAT(html, HasSubstr("L-7&lt;/title&gt;&lt;script&gt;"));
  EXPECT_THAT(html, HasSubstr("sim:&lt;b&gt;&quot;tile&quot; &amp; &#39;x&#39;&lt;/b&gt;"));
  EXPECT_THAT(html, HasSubstr("fw &amp; &lt;boot&gt;.hex"));
  EXPECT_THAT(html, HasSubstr("WO &quot;42&quot; &amp; co"));
  EXPECT_THAT(html, HasSubstr("O&#39;Neil"));
  // Nothing that would reach out to a network or another file.
  for (const char* fetch : {"src=", "href=", "url(", "@import", "<link", "<img", "<script"})
    EXPECT_EQ(html.find(fetch), std::string::npos) << fetch;
  // A page that cannot be written names its file.
  const StoreResult refused = writeLotSummary(*opened.store, {}, work.path(), info);
  EXPECT_FALSE(refused);
  EXPECT_THAT(refused.error, HasSubstr(work.path()));
}

INSTANTIATE_TEST_SUITE_P(Backends, LotSummaryTest, testing::Values("sqlite", "postgres"),
                         backendName);

// Numbers in doubt live in the serial_numbers table of a database that keeps
// a number's life; without it the page says it cannot tell.
TEST(LotSummaryInDoubt, NumbersInDoubtOfTheLotAreListed) {
  ScopedWorkDir work;
  const std::string db = work.file("records.sqlite");
  OpenedStore opened = openRecordsStore(db);
  ASSERT_TRUE(opened) << opened.error;
  fillLot(*opened.store);
  LotSummary before;
  ASSERT_TRUE(buildLotSummary(*opened.store, {}, {}, before));
  // This program's database keeps a number's life: none in doubt yet.
  EXPECT_TRUE(before.inDoubtKnown);
  EXPECT_EQ(before.numbersInDoubtCount, 0);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::string at = std::to_string(kStart + kHour);
  const std::string late = std::to_string(kStart + 50 * kHour);
  const std::string sql =
      "CREATE TABLE IF NOT EXISTS serial_numbers (product TEXT NOT NULL, series TEXT NOT NULL,"
      " number BIGINT NOT NULL, value TEXT NOT NULL, state TEXT NOT NULL, holder TEXT,"
      " taken_ms BIGINT NOT NULL, handed_out INTEGER NOT NULL, host TEXT, port TEXT, note TEXT,"
      " PRIMARY KEY (product, series, number));"
      "INSERT INTO serial_numbers (product, series, number, value, state, taken_ms, handed_out,"
      " host, port) VALUES ('', '<lot>', 7003, 'SN-7003', 'doubt', " +
      at + ", 1, 'line-2', 'sim:89S52#2'), ('', '<lot>', 7004, 'SN-7004', 'doubt', " + late +
      ", 1, 'line-2', 'sim:89S52#2'), ('', '<lot>', 7005, 'SN-7005', 'free', " + at +
      ", 1, 'line-2', 'sim:89S52#2');";
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_close(raw);

  LotSummary all;
  ASSERT_TRUE(buildLotSummary(*opened.store, {}, {}, all));
  EXPECT_TRUE(all.inDoubtKnown);
  EXPECT_EQ(all.numbersInDoubtCount, 2);
  ASSERT_EQ(all.numbersInDoubt.size(), 2u);
  EXPECT_EQ(all.numbersInDoubt[0].first, "SN-7003");
  const std::string page = renderLotSummaryHtml(all);
  EXPECT_THAT(page, HasSubstr("id=\"numbers-in-doubt-count\">2<"));
  EXPECT_THAT(page, HasSubstr("<td>SN-7004</td>"));
  // The lot's morning only: the number taken two days later is another lot's.
  RecordFilter morning;
  morning.fromMs = kStart;
  morning.toMs = kStart + 10 * kHour;
  LotSummary lot;
  ASSERT_TRUE(buildLotSummary(*opened.store, morning, {}, lot));
  EXPECT_EQ(lot.numbersInDoubtCount, 1);
  ASSERT_EQ(lot.numbersInDoubt.size(), 1u);
  EXPECT_EQ(lot.numbersInDoubt[0].first, "SN-7003");
}

TEST(LotSummaryEscape, BrokenUtf8AndControlCharactersBecomeReplacementCharacters) {
  EXPECT_EQ(htmlEscape("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(htmlEscape("a\xE9z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(htmlEscape("\xC0\xBC"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong '<'
  EXPECT_EQ(htmlEscape("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(htmlEscape(std::string("a\x1b[2Jb\0c", 8)),
            "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD"
            "c");
}

namespace {

bool haveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// Chromium with a profile of its own (tests run side by side), as root
// without its sandbox, bounded in time.
bool chromium(const ScopedWorkDir& work, const std::string& what, const std::string& page,
              const std::string& outFile) {
  const std::string command =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu "
      "--no-first-run --disable-dev-shm-usage --user-data-dir='" +
      work.file("profile") + "' " + what + " 'file://" + page + "'" +
      (outFile.empty() ? "" : " >'" + outFile + "'") + " 2>>'" + work.file("chromium.log") + "'";
  return std::system(command.c_str()) == 0;
}

// The text of the element with id `id` in the rendered document.
std::string byId(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return "(none)";
  return m[1];
}

// A text node as the browser writes it back: & < > escaped, quotes not.
std::string domText(const std::string& text) {
  std::string out;
  for (char c : text)
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

std::string regexQuoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string fixed1(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

TEST(LotSummaryCommand, APageThatCannotBeWrittenOrHasNoNameIsAnError) {
  ScopedWorkDir work;
  const std::string db = work.file("records.sqlite");
  {
    OpenedStore opened = openRecordsStore(db);
    ASSERT_TRUE(opened) << opened.error;
    fillLot(*opened.store);
  }
  CliOptions options;
  options.env["ZELMPROG_RECORDS"] = "";
  options.cwd = work.path();
  const std::vector<std::string> empty = {"stats", "--records", db, "--html", ""};
  const CliRun unnamed = runZelmprog(empty, options);
  EXPECT_EQ(unnamed.exitCode, 1) << describe(empty, unnamed);
  EXPECT_THAT(unnamed.err, HasSubstr("stats --html needs a file name"));
  const std::string missing = work.file("no/such/folder/lot.html");
  const std::vector<std::string> args = {"stats", "--records", db, "--html", missing};
  const CliRun unwritable = runZelmprog(args, options);
  EXPECT_EQ(unwritable.exitCode, 2) << describe(args, unwritable);
  EXPECT_THAT(unwritable.err, HasSubstr(missing));
}

TEST(LotSummaryBrowser, TheRenderedPageGivesTheFiguresOfStatsJson) {
  if (!haveChromium())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): the lot "
                    "summary is not rendered in a browser";
  ScopedWorkDir work;
  const std::string db = work.file("records.sqlite");
  {
    OpenedStore opened = openRecordsStore(db);
    ASSERT_TRUE(opened) << opened.error;
    fillLot(*opened.store);
  }
  CliOptions options;
  options.env["ZELMPROG_RECORDS"] = "";
  options.env["XDG_DATA_HOME"] = work.file("data");
  options.cwd = work.path();
  // The whole lot, and one port of it chosen as stats chooses.
  const std::vector<std::vector<std::string>> filters = {{}, {"--on", kOddPort}};
  for (const std::vector<std::string>& filter : filters) {
    SCOPED_TRACE(filter.empty() ? "all" : filter[1]);
    std::vector<std::string> args = {"stats", "--records", db};
    args.insert(args.end(), filter.begin(), filter.end());
    std::vector<std::string> jsonArgs = args, htmlArgs = args;
    jsonArgs.push_back("--json");
    const std::string page = work.file("lot.html");
    htmlArgs.insert(htmlArgs.end(), {"--html", page});
    const CliRun json = runZelmprog(jsonArgs, options);
    ASSERT_EQ(json.exitCode, 0) << describe(jsonArgs, json);
    const CliRun html = runZelmprog(htmlArgs, options);
    ASSERT_EQ(html.exitCode, 0) << describe(htmlArgs, html);
    const nlohmann::json stats = nlohmann::json::parse(json.out);

    const std::string domFile = work.file("dom.html");
    ASSERT_TRUE(chromium(work, "--dump-dom", page, domFile)) << readFile(work.file("chromium.log"));
    const std::string dom = readFile(domFile);
    ASSERT_THAT(dom, HasSubstr("Lot summary"));

    const std::int64_t total = stats["total"], passed = stats["passed"];
    const std::int64_t stopped = std::stoll(byId(dom, "stopped"));
    // Until stats counts stops apart, its "failed" holds them.
    const std::int64_t failed = stats.contains("stopped")
                                    ? stats["failed"].get<std::int64_t>()
                                    : stats["failed"].get<std::int64_t>() - stopped;
    if (stats.contains("stopped")) {
      EXPECT_EQ(stopped, stats["stopped"].get<std::int64_t>());
    }
    EXPECT_EQ(byId(dom, "total"), std::to_string(total));
    EXPECT_EQ(byId(dom, "passed"), std::to_string(passed));
    EXPECT_EQ(byId(dom, "failed"), std::to_string(failed));
    EXPECT_EQ(byId(dom, "yield"), fixed1(100.0 * passed / (passed + failed)) + " %");
    if (stopped == 0 || stats.contains("stopped")) {
      EXPECT_EQ(byId(dom, "yield"), fixed1(stats["yield_percent"]) + " %");
    }
    EXPECT_EQ(byId(dom, "boards-per-hour"), fixed1(stats["boards_per_hour"]));
    EXPECT_EQ(byId(dom, "first"), stats["first"]);
    EXPECT_EQ(byId(dom, "last"), stats["last"]);
    for (const nlohmann::json& port : stats["per_port"]) {
      const std::string name = port["name"];
      const std::regex row("<tr data-port=\"[^\"]*\"><td>" + regexQuoted(domText(name)) +
                           "</td><td class=\"n\">(\\d+)</td><td class=\"n\">(\\d+)</td>");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(dom, m, row)) << name << " is not in the page's table";
      EXPECT_EQ(m[1].str(), std::to_string(port["total"].get<std::int64_t>())) << name;
      EXPECT_EQ(m[2].str(), std::to_string(port["passed"].get<std::int64_t>())) << name;
    }
    // The port's markup is text in the page, never an element.
    EXPECT_THAT(dom, Not(HasSubstr("<b>\"tile\"")));
  }

  // A screenshot as a person sees it, and the print on A4 (595 x 842 points).
  const std::string page = work.file("lot.html");
  const std::string shot = work.file("lot.png");
  ASSERT_TRUE(chromium(
      work, "--hide-scrollbars --window-size=1000,1400 --screenshot='" + shot + "'", page, ""))
      << readFile(work.file("chromium.log"));
  const std::string png = readFile(shot);
  ASSERT_GT(png.size(), 10000u) << "a blank or missing screenshot";
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const std::string pdf = work.file("lot.pdf");
  ASSERT_TRUE(chromium(work, "--no-pdf-header-footer --print-to-pdf='" + pdf + "'", page, ""))
      << readFile(work.file("chromium.log"));
  std::smatch box;
  const std::string printed = readFile(pdf);
  ASSERT_TRUE(
      std::regex_search(printed, box, std::regex("/MediaBox \\[0 0 ([0-9.]+) ([0-9.]+)\\]")))
      << "no page size in the PDF";
  EXPECT_NEAR(std::stod(box[1]), 595.3, 1.0);
  EXPECT_NEAR(std::stod(box[2]), 841.9, 1.0);
}
