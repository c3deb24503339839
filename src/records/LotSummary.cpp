// SPDX-License-Identifier: GPL-3.0-or-later
// The lot summary's page: plain HTML with its CSS and SVG charts inline, so
// that it opens, archives and prints (A4) without a network or a program.
#include "LotSummary.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "FileIo.h"

namespace {

std::string timeText(std::int64_t ms) { return recordTimeText(ms); }

std::string strftimeText(std::int64_t ms, const char* pattern) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  strftime(text, sizeof text, pattern, &parts);
  return text;
}

std::string fixed1(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string hex8(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string num(std::int64_t n) { return std::to_string(n); }
std::string num(double n) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f", n);
  return text;
}

// "an hour", "6 hours", "a day", "7 days".
std::string bucketName(std::int64_t ms) {
  const std::int64_t hours = ms / 3600000;
  if (hours <= 1) return "hour";
  if (hours % 24 == 0) return hours == 24 ? "day" : std::to_string(hours / 24) + " days";
  return std::to_string(hours) + " hours";
}

const char* const kStyle = R"css(
:root { --pass: #2e7d32; --fail: #c62828; --stop: #8d8d8d; --ink: #1b1b1b; --rule: #c8c8c8; }
* { box-sizing: border-box; }
body { font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: var(--ink);
       margin: 24px auto; max-width: 960px; padding: 0 16px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 22px 0 6px; border-bottom: 1px solid var(--rule); padding-bottom: 2px; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 8px 0; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
.counters { display: flex; flex-wrap: wrap; gap: 10px; margin: 8px 0; }
.counter { border: 1px solid var(--rule); border-radius: 4px; padding: 6px 12px; min-width: 110px; }
.counter .label { font-size: 12px; }
.counter .figure { font-size: 24px; font-weight: bold; }
.counter.passed .figure { color: var(--pass); }
.counter.failed .figure { color: var(--fail); }
.counter.stopped .figure { color: var(--stop); }
table { border-collapse: collapse; margin: 6px 0; }
th, td { border: 1px solid var(--rule); padding: 2px 8px; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
td.hash { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; overflow-wrap: anywhere; }
svg { display: block; max-width: 100%; height: auto; }
svg text { font: 11px "DejaVu Sans", Arial, sans-serif; fill: var(--ink); }
.key span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
.note { font-size: 12px; color: #555; }
@page { size: A4; margin: 14mm 12mm; }
@media print {
  body { margin: 0; max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; }
  figure, .counters, dl.facts, tr { break-inside: avoid; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
)css";

void counterBox(std::string& out, const char* id, const char* cls, const char* label,
                const std::string& figure) {
  out += std::string("<div class=\"counter ") + cls + "\"><div class=\"label\">" + label +
         "</div><div class=\"figure\" id=\"" + id + "\">" + figure + "</div></div>\n";
}

void fact(std::string& out, const char* label, const std::string& text, const char* id = nullptr) {
  if (text.empty()) return;
  out += std::string("<dt>") + label + "</dt><dd" + (id ? std::string(" id=\"") + id + "\"" : "") +
         ">" + htmlEscape(text) + "</dd>\n";
}

// Stacked bars of passed, failed and stopped boards per stretch of time.
void timeChart(std::string& out, const LotSummary& s) {
  if (s.perTime.empty()) return;
  const std::int64_t first = s.perTime.front().startMs / s.bucketMs;
  const std::int64_t last = s.perTime.back().startMs / s.bucketMs;
  const std::size_t slots = static_cast<std::size_t>(last - first + 1);
  std::int64_t most = 1;
  for (const LotBucket& b : s.perTime) most = std::max(most, b.counts.total);
  const int left = 44, top = 10, plotH = 180, bottom = 42;
  const int plotW = 860;
  const double slotW = static_cast<double>(plotW) / static_cast<double>(slots);
  const int width = left + plotW + 10, height = top + plotH + bottom;
  out += "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         num(std::int64_t{width}) + " " + num(std::int64_t{height}) + "\" width=\"" +
         num(std::int64_t{width}) + "\" height=\"" + num(std::int64_t{height}) +
         "\" role=\"img\" aria-label=\"Boards and failures per " + bucketName(s.bucketMs) + "\">\n";
  for (int i = 0; i <= 2; ++i) {
    const double y = top + plotH - plotH * i / 2.0;
    out += "<line x1=\"" + num(std::int64_t{left}) + "\" x2=\"" + num(std::int64_t{left + plotW}) +
           "\" y1=\"" + num(y) + "\" y2=\"" + num(y) + "\" stroke=\"#c8c8c8\"/>";
    out += "<text x=\"" + num(std::int64_t{left - 4}) + "\" y=\"" + num(y + 4) +
           "\" text-anchor=\"end\">" + num(most * i / 2) + "</text>\n";
  }
  const std::size_t labelEvery = std::max<std::size_t>(1, slots / 12);
  for (const LotBucket& b : s.perTime) {
    const std::size_t slot = static_cast<std::size_t>(b.startMs / s.bucketMs - first);
    // A few bars stay bars, not a wall.
    const double w = std::max(1.0, std::min(slotW * 0.8, 48.0));
    const double x = left + slot * slotW + (slotW - w) / 2;
    double y = top + plotH;
    const struct {
      std::int64_t n;
      const char* colour;
    } parts[] = {
        {b.counts.passed, "#2e7d32"}, {b.counts.failed, "#c62828"}, {b.counts.stopped, "#8d8d8d"}};
    out += "<g><title>" + timeText(b.startMs) + ": " + num(b.counts.total) + " boards, " +
           num(b.counts.passed) + " passed, " + num(b.counts.failed) + " failed, " +
           num(b.counts.stopped) + " stopped</title>";
    for (const auto& part : parts) {
      if (part.n <= 0) continue;
      const double h =
          static_cast<double>(plotH) * static_cast<double>(part.n) / static_cast<double>(most);
      y -= h;
      out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
             num(h) + "\" fill=\"" + part.colour + "\"/>";
    }
    out += "</g>\n";
  }
  // The date under the first label of each day.
  std::string lastDay;
  for (std::size_t slot = 0; slot < slots; slot += labelEvery) {
    const std::int64_t ms = (first + static_cast<std::int64_t>(slot)) * s.bucketMs;
    const double x = left + slot * slotW + slotW / 2;
    const bool days = s.bucketMs >= 86400000;
    out += "<text x=\"" + num(x) + "\" y=\"" + num(std::int64_t{top + plotH + 14}) +
           "\" text-anchor=\"middle\">" + strftimeText(ms, days ? "%m-%d" : "%H:%M") + "</text>";
    const std::string day = strftimeText(ms, days ? "%Y" : "%Y-%m-%d");
    if (day != lastDay)
      out += "<text x=\"" + num(x) + "\" y=\"" + num(std::int64_t{top + plotH + 28}) +
             "\" text-anchor=\"middle\">" + day + "</text>";
    lastDay = day;
    out += "\n";
  }
  out +=
      "</svg><figcaption class=\"key\"><span style=\"background:#2e7d32\"></span>passed"
      "<span style=\"background:#c62828\"></span>failed"
      "<span style=\"background:#8d8d8d\"></span>stopped (UTC)</figcaption></figure>\n";
}

// One horizontal stacked bar per port, its name beside it.
void portChart(std::string& out, const LotSummary& s) {
  if (s.perPort.empty()) return;
  std::int64_t most = 1;
  for (const LotGroup& g : s.perPort) most = std::max(most, g.counts.total);
  const int labelW = 220, barW = 600, rowH = 18, width = labelW + barW + 60;
  const int height = rowH * static_cast<int>(s.perPort.size()) + 6;
  out += "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
         num(std::int64_t{width}) + " " + num(std::int64_t{height}) + "\" width=\"" +
         num(std::int64_t{width}) + "\" height=\"" + num(std::int64_t{height}) +
         "\" role=\"img\" aria-label=\"Boards and failures per port\">\n";
  int row = 0;
  for (const LotGroup& g : s.perPort) {
    const int y = 3 + row++ * rowH;
    std::string name = g.name;
    // A long by-id path keeps its end, where the adapters differ.
    if (name.size() > 34) name = "\xE2\x80\xA6" + name.substr(name.size() - 33);
    out += "<g><title>" + htmlEscape(g.name) + ": " + num(g.counts.total) + " boards, " +
           num(g.counts.passed) + " passed, " + num(g.counts.failed) + " failed, " +
           num(g.counts.stopped) + " stopped</title><text x=\"" + num(std::int64_t{labelW - 6}) +
           "\" y=\"" + num(std::int64_t{y + 12}) + "\" text-anchor=\"end\">" + htmlEscape(name) +
           "</text>";
    double x = labelW;
    const struct {
      std::int64_t n;
      const char* colour;
    } parts[] = {
        {g.counts.passed, "#2e7d32"}, {g.counts.failed, "#c62828"}, {g.counts.stopped, "#8d8d8d"}};
    for (const auto& part : parts) {
      if (part.n <= 0) continue;
      const double w =
          static_cast<double>(barW) * static_cast<double>(part.n) / static_cast<double>(most);
      out += "<rect x=\"" + num(x) + "\" y=\"" + num(std::int64_t{y}) + "\" width=\"" + num(w) +
             "\" height=\"" + num(std::int64_t{rowH - 4}) + "\" fill=\"" + part.colour + "\"/>";
      x += w;
    }
    out += "<text x=\"" + num(x + 4) + "\" y=\"" + num(std::int64_t{y + 12}) + "\">" +
           num(g.counts.total) + "</text></g>\n";
  }
  out += "</svg></figure>\n";
}

void groupTable(std::string& out, const char* kind, const char* head,
                const std::vector<LotGroup>& groups) {
  out += std::string("<table class=\"groups\" id=\"per-") + kind + "\"><thead><tr><th>" + head +
         "</th><th class=\"n\">Total</th><th class=\"n\">Passed</th><th class=\"n\">Failed</th>"
         "<th class=\"n\">Stopped</th></tr></thead><tbody>\n";
  for (const LotGroup& g : groups)
    out += std::string("<tr data-") + kind + "=\"" + htmlEscape(g.name) + "\"><td>" +
           htmlEscape(g.name) + "</td><td class=\"n\">" + num(g.counts.total) +
           "</td><td class=\"n\">" + num(g.counts.passed) + "</td><td class=\"n\">" +
           num(g.counts.failed) + "</td><td class=\"n\">" + num(g.counts.stopped) + "</td></tr>\n";
  out += "</tbody></table>\n";
}

void rangeList(std::string& out, const char* id, const std::vector<LotNumberRange>& ranges) {
  out += std::string("<table id=\"") + id +
         "\"><thead><tr><th>Series</th><th>From</th><th>To</th><th class=\"n\">Numbers</th>"
         "</tr></thead><tbody>\n";
  for (const LotNumberRange& r : ranges)
    out += "<tr><td>" + htmlEscape(r.series) + "</td><td>" + htmlEscape(r.first) + "</td><td>" +
           htmlEscape(r.last) + "</td><td class=\"n\">" + num(r.count) + "</td></tr>\n";
  out += "</tbody></table>\n";
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  static const char kReplacement[] = "\xEF\xBF\xBD";
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
          out += ' ';
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += kReplacement;
          else
            out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    // A whole, shortest-form UTF-8 sequence passes; anything else is one U+FFFD per byte.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool good = n > 0 && c <= 0xF4 && static_cast<std::size_t>(end - p) >= n;
    for (std::size_t i = 1; good && i < n; ++i) good = (p[i] & 0xC0) == 0x80;
    if (good && n == 3) {
      good = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
    } else if (good && n == 4) {
      good = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
    }
    if (!good) {
      out += kReplacement;
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

std::string renderLotSummaryHtml(const LotSummary& s) {
  const std::string title = s.info.title.empty() ? "Lot summary" : s.info.title;
  std::string out;
  out.reserve(16384);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      // Nothing is fetched: the page must look the same off the network and years later.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      htmlEscape(title + (s.info.lot.empty() ? std::string() : " " + s.info.lot)) +
      "</title>\n<style>" + kStyle + "</style></head><body>\n";
  out += "<h1>" + htmlEscape(title) + "</h1>\n<dl class=\"facts\">\n";
  std::string job = s.info.job;
  if (job.empty())
    for (const LotGroup& c : s.commands) job += (job.empty() ? "" : ", ") + c.name;
  fact(out, "Job", job, "job");
  fact(out, "Lot", s.info.lot, "lot");
  fact(out, "Work order", s.info.workOrder, "work-order");
  fact(out, "Operator", s.info.operatorName, "operator");
  std::string chips;
  for (const LotGroup& c : s.chips)
    if (!c.name.empty()) chips += (chips.empty() ? "" : ", ") + c.name;
  fact(out, "Chip", chips, "chip");
  if (s.counts.total > 0) {
    fact(out, "First board", timeText(s.firstMs), "first");
    fact(out, "Last board", timeText(s.lastMs), "last");
  }
  fact(out, "Records", s.database, "database");
  fact(out, "Chosen", s.info.filterText, "filter");
  fact(out, "Made", timeText(s.madeMs), "made");
  out += "</dl>\n";

  out += "<h2>Image</h2>\n";
  if (s.images.empty()) {
    out += "<p class=\"note\">No image in these records.</p>\n";
  } else {
    out += "<table id=\"images\"><thead><tr><th>File</th><th class=\"n\">Bytes</th><th>CRC-32</th>";
    const bool sum = !s.info.imageSum.empty() && s.images.size() == 1;
    if (sum) out += "<th>Sum</th>";
    out += "<th>SHA-256</th><th class=\"n\">Boards</th></tr></thead><tbody>\n";
    for (const LotImage& i : s.images) {
      out += "<tr><td>" + htmlEscape(i.fileName) + "</td><td class=\"n\">" + num(i.fileSize) +
             "</td><td class=\"hash\">" + hex8(i.crc32) + "</td>";
      if (sum) out += "<td class=\"hash\">" + htmlEscape(s.info.imageSum) + "</td>";
      out += "<td class=\"hash\">" + htmlEscape(i.sha256) + "</td><td class=\"n\">" +
             num(i.boards) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (s.images.size() > 1)
      out += "<p class=\"note\">The boards of these records got more than one image.</p>\n";
  }

  out += "<h2>Boards</h2>\n<div class=\"counters\">\n";
  counterBox(out, "total", "total", "Total", num(s.counts.total));
  counterBox(out, "passed", "passed", "Passed", num(s.counts.passed));
  counterBox(out, "failed", "failed", "Failed", num(s.counts.failed));
  counterBox(out, "stopped", "stopped", "Stopped", num(s.counts.stopped));
  counterBox(out, "yield", "yield", "Yield", fixed1(s.yieldPercent) + " %");
  counterBox(out, "boards-per-hour", "rate", "Boards an hour", fixed1(s.boardsPerHour));
  out +=
      "</div>\n<p class=\"note\">Yield is passed / (passed + failed); a stopped board "
      "counts for neither. Boards an hour run from the first record to the last.</p>\n";
  if (s.counts.total == 0) out += "<p id=\"empty\">No records match.</p>\n";

  if (!s.perTime.empty()) {
    out += "<h2>Boards and failures per " + bucketName(s.bucketMs) + "</h2>\n";
    timeChart(out, s);
  }
  if (!s.perPort.empty()) {
    out += "<h2>Boards and failures per port</h2>\n";
    portChart(out, s);
    groupTable(out, "port", "Port", s.perPort);
  }
  out += "<h2>Failures</h2>\n";
  if (s.perFailure.empty()) {
    out += "<p class=\"note\">No board failed or was stopped.</p>\n";
  } else {
    out +=
        "<table id=\"per-failure\"><thead><tr><th>Kind</th><th class=\"n\">Boards</th></tr>"
        "</thead><tbody>\n";
    for (const LotGroup& g : s.perFailure)
      out += "<tr data-failure=\"" + htmlEscape(g.name) + "\"><td>" + htmlEscape(g.name) +
             "</td><td class=\"n\">" + num(g.counts.total) + "</td></tr>\n";
    out += "</tbody></table>\n";
  }

  out += "<h2>Serial numbers</h2>\n<p>Used: <b id=\"numbers-used-count\">" +
         num(s.numbersUsedCount) + "</b></p>\n";
  if (!s.numbersUsed.empty()) rangeList(out, "numbers-used", s.numbersUsed);
  if (s.numbersUsedCut)
    out += "<p class=\"note\">The first " + std::to_string(kLotMaxRanges) +
           " ranges are shown; zelmprog records lists every board.</p>\n";
  if (s.inDoubtKnown) {
    out += "<p>In doubt: <b id=\"numbers-in-doubt-count\">" + num(s.numbersInDoubtCount) +
           "</b></p>\n";
    if (!s.numbersInDoubt.empty()) rangeList(out, "numbers-in-doubt", s.numbersInDoubt);
  } else {
    out +=
        "<p class=\"note\" id=\"numbers-in-doubt-count\">In doubt: this records database "
        "does not keep numbers in doubt.</p>\n";
  }
  out += "</body></html>\n";
  return out;
}

std::string describeFilter(const RecordFilter& filter) {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (filter.fromMs) add("from " + timeText(*filter.fromMs));
  if (filter.toMs) add("before " + timeText(*filter.toMs));
  if (filter.port) add("on " + *filter.port);
  if (filter.serial) add("serial number " + std::to_string(*filter.serial));
  if (filter.result == ResultFilter::Passed) add("passed boards");
  if (filter.result == ResultFilter::Failed) add("failed boards");
  return text.empty() ? "all records" : text;
}

StoreResult writeLotSummary(RecordsStore& store, const RecordFilter& filter,
                            const std::string& path, const LotSummaryInfo& given) {
  LotSummaryInfo info = given;
  if (info.filterText.empty()) info.filterText = describeFilter(filter);
  LotSummary summary;
  StoreResult built = buildLotSummary(store, filter, info, summary);
  if (!built) return built;
  const std::string page = renderLotSummaryHtml(summary);
  wxString error;
  if (!writeFileAtomically(pathFromBytes(path), page.data(), page.size(), error))
    return StoreResult::failure(std::string(error.utf8_str()));
  return {};
}
