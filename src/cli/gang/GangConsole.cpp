// SPDX-License-Identifier: GPL-3.0-or-later
#include "GangConsole.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int percentOf(unsigned long done, unsigned long total) {
  if (total == 0) return 100;
  return static_cast<int>(done * 100 / total);
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

std::string finishText(const BoardRow& row) {
  if (row.ok()) {
    std::string text = "ok: " + (row.chip.empty() ? std::string("no chip") : "AT" + row.chip);
    if (row.bytes > 0) text += ", " + std::to_string(row.bytes) + " bytes";
    return text + " in " + seconds(row.seconds);
  }
  return resultText(row) + ": " + row.error;
}

}  // namespace

GangConsole::GangConsole(int fd, Style style, Verbosity verbosity,
                         const std::vector<std::string>& shortPorts,
                         const std::vector<std::string>& serials, bool repeat, int columns,
                         int tableFd)
    : fd(fd),
      tableFd(tableFd < 0 ? fd : tableFd),
      style(verbosity == Verbosity::Quiet ? Silent : style),
      verbosity(verbosity),
      repeat(repeat),
      columns(columns > 0 ? columns : 80),
      table(shortPorts, serials),
      ports(shortPorts),
      lines(shortPorts.size()) {
  for (const std::string& p : shortPorts) portWidth = std::max(portWidth, p.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    lines[i].prefix = "[" + std::to_string(i + 1) + " " + shortPorts[i] + "]";
}

void GangConsole::writeTo(int to, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(to, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error gone: nothing to tell anyone
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void GangConsole::emitLine(int slot, const std::string& text) {
  write(lines[static_cast<std::size_t>(slot - 1)].prefix + " " + text + "\n");
}

void GangConsole::started(int slot) {
  const std::lock_guard<std::mutex> lock(mutex);
  Line& line = lines[static_cast<std::size_t>(slot - 1)];
  line.state = Line::Starting;
  line.text = "detecting the chip";
  line.lastTenth = -1;
  dirty = true;
}

void GangConsole::note(int slot, bool verbose, const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (verbose && verbosity != Verbosity::Verbose) return;
  Line& line = lines[static_cast<std::size_t>(slot - 1)];
  if (style == Lines) emitLine(slot, text);
  if (style == Live && !verbose && line.state == Line::Starting) {
    line.text = text;
    dirty = true;
  }
}

void GangConsole::progress(int slot, Stage phase, unsigned long done, unsigned long total) {
  const std::lock_guard<std::mutex> lock(mutex);
  Line& line = lines[static_cast<std::size_t>(slot - 1)];
  if (line.state != Line::InPhase || line.phase != phase) {
    line.state = Line::InPhase;
    line.phase = phase;
    line.lastTenth = -1;
    line.phaseStart = Clock::now();
  }
  line.done = done;
  line.total = total;
  dirty = true;
  if (style != Lines) return;
  const int tenth = percentOf(done, total) / 10;
  if (tenth <= line.lastTenth) return;
  line.lastTenth = tenth;
  std::string text = std::string(phaseName(phase)) + " " + std::to_string(tenth * 10) + "%";
  if (done >= total) {
    const double took = std::chrono::duration<double>(Clock::now() - line.phaseStart).count();
    // A narrow terminal gets the time in short, or none, so the line fits.
    const std::size_t room = static_cast<std::size_t>(columns - 1) - line.prefix.size() - 1;
    const std::string full = text + " (" + seconds(took) + ")";
    char brief[32];
    std::snprintf(brief, sizeof brief, " %.2fs", took);
    if (full.size() <= room)
      text = full;
    else if (text.size() + std::strlen(brief) <= room)
      text += brief;
  }
  emitLine(slot, text);
}

void GangConsole::waiting(int slot, const std::string& what) {
  const std::lock_guard<std::mutex> lock(mutex);
  Line& line = lines[static_cast<std::size_t>(slot - 1)];
  if (line.state == Line::Waiting && line.text == what) return;
  line.state = Line::Waiting;
  line.text = what;
  dirty = true;
  if (style == Lines) emitLine(slot, what);
}

void GangConsole::finished(const BoardRow& row, const std::vector<std::string>& hints,
                           const BoardCounts& countsSoFar) {
  const std::lock_guard<std::mutex> lock(mutex);
  Line& line = lines[static_cast<std::size_t>(row.slot - 1)];
  line.state = Line::Done;
  line.text = finishText(row);
  counts = countsSoFar;
  dirty = true;

  if (style == Silent) {
    if (!row.ok()) write("zelmprog: error: " + line.prefix + " " + row.error + "\n");
    return;
  }
  if (style == Lines) {
    emitLine(row.slot, line.text);
    for (const std::string& hint : hints) emitLine(row.slot, "hint: " + hint);
  }
  // --repeat: the table grows by this row, with the counts so far.
  if (!repeat) return;
  std::string text;
  if (!headerShown) text += table.header();
  headerShown = true;
  text += table.row(row) + countsText(counts) + "\n";
  countsShown = countsText(counts);
  if (style == Live)
    pendingAbove += text;
  else
    writeTo(tableFd, text);
}

std::string GangConsole::fit(std::string text) const {
  const std::size_t most = static_cast<std::size_t>(columns - 1);
  if (text.size() <= most) return text;
  std::size_t cut = most;
  // Never half a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string GangConsole::liveLine(int slot) const {
  const Line& line = lines[static_cast<std::size_t>(slot - 1)];
  char head[32];
  std::snprintf(head, sizeof head, "%2d  ", slot);
  const std::string port = ports[static_cast<std::size_t>(slot - 1)];
  std::string text = head + port + std::string(portWidth - port.size() + 2, ' ');
  switch (line.state) {
    case Line::Idle:
      text += "starting";
      break;
    case Line::Starting:
    case Line::Waiting:
    case Line::Done:
      text += line.text;
      break;
    case Line::InPhase: {
      char phase[16];
      std::snprintf(phase, sizeof phase, "%-7s ", phaseName(line.phase));
      text += phase;
      const int room = columns - static_cast<int>(text.size()) - 10;
      // Narrow: a shorter bar, so that the per cent still shows.
      const int width = std::max(3, std::min(40, room));
      const int filled = line.total == 0 ? width : static_cast<int>(line.done * width / line.total);
      text += "[" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
      char percent[16];
      std::snprintf(percent, sizeof percent, " %3d%%", percentOf(line.done, line.total));
      text += percent;
      break;
    }
  }
  return fit(text);
}

void GangConsole::drawLocked() {
  std::string text;
  // Back to the first live line, drawn over from there.
  if (drawnLines > 0) text += "\x1b[" + std::to_string(drawnLines) + "A\r";
  if (!pendingAbove.empty()) {
    // The rows go where the table goes; on one terminal they land above the live lines.
    write(text + "\x1b[J");
    text.clear();
    writeTo(tableFd, pendingAbove);
    pendingAbove.clear();
  }
  int count = 0;
  if (repeat) {
    text += "\x1b[K" + fit(countsText(counts) + " so far; Ctrl+C ends the run") + "\n";
    ++count;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "\x1b[K" + liveLine(static_cast<int>(i + 1)) + "\n";
    ++count;
  }
  drawnLines = count;
  dirty = false;
  write(text);
}

void GangConsole::refresh() {
  const std::lock_guard<std::mutex> lock(mutex);
  if (style != Live || !dirty) return;
  drawLocked();
}

void GangConsole::end(const std::vector<BoardRow>& rows, const BoardCounts& finalCounts) {
  const std::lock_guard<std::mutex> lock(mutex);
  counts = finalCounts;
  if (style == Live) drawLocked();
  if (style == Silent) return;
  std::string text;
  if (!repeat) {
    std::vector<BoardRow> bySlot = rows;
    std::stable_sort(bySlot.begin(), bySlot.end(),
                     [](const BoardRow& a, const BoardRow& b) { return a.slot < b.slot; });
    // A blank line parts the table from the progress; it is no part of the data.
    write("\n");
    text += table.header();
    for (const BoardRow& row : bySlot) text += table.row(row);
    text += table.legend(bySlot);
  }
  // --repeat: the counts after the last board are the final line already.
  if (!repeat || countsText(counts) != countsShown) text += countsText(counts) + "\n";
  writeTo(tableFd, text);
  // What to check, once for all the boards it concerns.
  std::vector<std::string> hints;
  for (const BoardRow& row : rows)
    for (const std::string& hint : row.hints)
      if (std::find(hints.begin(), hints.end(), hint) == hints.end()) hints.push_back(hint);
  std::string talk;
  for (const std::string& hint : hints) talk += "zelmprog: hint: " + hint + "\n";
  write(talk);
}

void GangConsole::message(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex);
  write(text);
}
