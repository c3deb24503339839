// SPDX-License-Identifier: GPL-3.0-or-later
#include "Reporters.h"

#include <sys/ioctl.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Dravik.h"
#include "ExitCode.h"
#include "FileIo.h"

namespace {

// Seconds on a clock that does not jump when the system time is set. Its zero point has no
// meaning, so use only differences between two calls.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The attribute lets the compiler check the arguments against the format as it does for printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts the text at 511 characters. Text of open length, such as a file name, is
  // therefore appended outside this function by its callers.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// File names and adapter texts may hold bytes that are no UTF-8: replaced, never thrown.
std::string jsonLine(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nothing to do counts as finished, which also avoids dividing by zero. The division rounds down,
// so 999 of 1000 is 99, and 100 waits until `done` reaches `total`.
int percentOf(unsigned long done, unsigned long total) {
  if (total == 0) return 100;
  return static_cast<int>(done * 100 / total);
}

// "Mode 1, no lock protection", "Mode 3": the window's words for a lock mode.
std::string lockModeText(int mode) { return std::string(Dravik::lockModeText(mode).utf8_str()); }

std::string signatureText(const ChipFacts& chip) {
  return format("%02X %02X (scheme %lu)", chip.signature[0], chip.signature[1], chip.scheme);
}

}  // namespace

int terminalColumns(int fd) {
  winsize size{};
  // A terminal may answer with zero columns, so that counts as unknown too and COLUMNS is tried
  // next. atoi gives 0 for text that is no number, and a negative value is turned into 0 below.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int n = columns ? std::atoi(columns) : 0;
  return n > 0 ? n : 0;
}

HumanReporter::HumanReporter(Verbosity verbosity, ProgressStyle style, std::FILE* out,
                             std::FILE* data)
    : verbosity(verbosity),
      style(verbosity == Verbosity::Quiet ? None : style),
      out(out),
      data(data ? data : out) {
  // `this->` is needed: the plain name is the parameter, which still holds Bar when Quiet has
  // turned the member into None.
  if (this->style == Bar) {
    const int columns = terminalColumns(fileno(out));
    if (columns > 0) setWidth(columns);
  }
}

// An unknown width keeps the old one. The change from Bar to Lines goes one way: a wider terminal
// later does not bring the bar back.
void HumanReporter::setWidth(int columns) {
  if (columns <= 0) return;
  width = columns;
  if (style == Bar && width < kNarrowestLiveTerminal) style = Lines;
}

// Closes an open bar first, so that the text starts on a line of its own and not behind the bar.
void HumanReporter::print(const std::string& text) {
  endBarLine();
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// The flag makes repeated calls harmless: one bar gets one line break.
void HumanReporter::endBarLine() {
  if (!barOpen) return;
  std::fputc('\n', out);
  barOpen = false;
}

void HumanReporter::started(const BoardRequest& request) {
  if (verbosity != Verbosity::Verbose) return;
  std::string what = std::string(commandName(request.command));
  if (request.image) what += " " + shownName(request.image->path);
  if (request.command == Command::Read) what += " " + shownName(request.output);
  print("zelmprog: " + what + " on " + request.port.device + "\n");
}

void HumanReporter::note(const BoardRequest& request, bool verbose, const std::string& text) {
  // Quiet drops all notes, and verbose ones need Verbose.
  if (verbosity == Verbosity::Quiet || (verbose && verbosity != Verbosity::Verbose)) return;
  // info shows what it found at the end, in full.
  if (!verbose && request.command == Command::Info) return;
  print(text + "\n");
}

void HumanReporter::drawBar(unsigned long done, unsigned long total, bool final) {
  const int percent = percentOf(done, total);
  // A terminal made narrower mid-run.
  const int columnsNow = terminalColumns(fileno(out));
  // Sets the width without setWidth, so the style stays Bar even below 40 columns; the sizes and
  // the final cut below cope with that.
  if (columnsNow > 0) width = columnsNow;
  // The whole line must fit, or \r cannot redraw it: the label (12), the
  // per cent and time (16 at most), the time left (14), the bar in between,
  // as wide for the whole phase. Where the bar would be shorter than 10,
  // the time left goes.
  const int room = width - 1;
  // These are the widths of the fixed parts and must follow the format strings below: the label is
  // nine characters plus " | ", which makes 12.
  constexpr int kLabel = 12, kTail = 16, kLeft = 14;
  // At 80 columns the room is 79 and the bar gets 79 - 12 - 16 - 14 = 37. At 50 that leaves 7, too
  // short, so the time left is dropped and the bar gets 49 - 12 - 16 = 21.
  int columns = std::min(50, room - kLabel - kTail - kLeft);
  const bool showLeft = columns >= 10;
  if (!showLeft) columns = std::max(1, std::min(50, room - kLabel - kTail));
  // An empty job draws a full bar, in step with percentOf, and is not divided by.
  const int filled = total == 0 ? columns : static_cast<int>(done * columns / total);
  const double t = now();
  const double elapsed = t - phaseStart;
  // Skips a redraw that would look the same, but lets one through after a quarter of a second so
  // that the time keeps moving. The final state is drawn in any case.
  if (!final && filled == lastBarColumns && percent == lastPercent && t - lastDraw < 0.25) return;
  lastBarColumns = filled;
  lastPercent = percent;
  lastDraw = t;

  std::string line = format("\r%-9s | ", stageLabel(phase));
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(columns - filled), ' ');
  line += format(" | %3d%% %.2fs", percent, elapsed);
  // Assumes the rest runs at the speed so far: 25 of 100 after 10 s gives 10 * 75 / 25 = 30 s
  // left. Before the first unit is done there is no speed to go by, nor a divisor.
  if (showLeft && !final && done > 0)
    line += format(", %.0fs left", elapsed * (total - done) / done);
  // "\r" does not count; the line holds ASCII only.
  if (static_cast<int>(line.size()) - 1 > room) line.resize(static_cast<std::size_t>(room) + 1);
  // Clear what a longer line left behind.
  line += "\x1b[K";
  std::fputs(line.c_str(), out);
  // Must be set before the final call below, or endBarLine would return without ending the line.
  barOpen = true;
  if (final) endBarLine();
  std::fflush(out);
}

void HumanReporter::progress(const BoardRequest&, Stage p, unsigned long done,
                             unsigned long total) {
  if (style == None) return;
  if (!inPhase || p != phase) {
    endBarLine();
    inPhase = true;
    phase = p;
    phaseStart = now();
    lastTenth = -1;
    lastBarColumns = -1;
    lastPercent = -1;
  }
  const bool final = done >= total;
  if (style == Bar) {
    drawBar(done, total, final);
  } else {
    const int tenth = percentOf(done, total) / 10;
    if (tenth > lastTenth) {
      lastTenth = tenth;
      std::string line = format("%s %d%%", phaseName(p), tenth * 10);
      if (final) line += format(" (%.2f s)", now() - phaseStart);
      print(line + "\n");
    }
  }
  if (final) inPhase = false;
}

void HumanReporter::finished(const BoardRequest& request, const BoardResult& result) {
  endBarLine();
  const ChipFacts& chip = result.chip;
  // The chip's facts are the command's result: -q keeps them.
  const bool showInfo = request.command == Command::Info && chip.detected &&
                        (result.ok() || result.code == kExitChip);
  if (showInfo) {
    std::string block;
    block += "Port        " + request.port.device + "\n";
    block += "Maker       " + chip.maker + "\n";
    block +=
        "Chip        " + (chip.name.empty() ? std::string("Unknown") : "AT" + chip.name) + "\n";
    if (chip.flashSize) block += format("Flash       %u bytes\n", chip.flashSize);
    if (!chip.name.empty()) block += "Lock mode   " + lockModeText(chip.lockMode) + "\n";
    block += "Signature   " + signatureText(chip) + "\n";
    endBarLine();
    std::fflush(out);
    std::fputs(block.c_str(), data);
    std::fflush(data);
  }
  if (!result.ok()) {
    std::string text = "zelmprog: error: " + result.error + "\n";
    for (const std::string& hint : result.hints) text += "zelmprog: hint: " + hint + "\n";
    print(text);
    return;
  }
  if (verbosity == Verbosity::Quiet) return;

  std::string line;
  switch (request.command) {
    case Command::Info:
    case Command::List:
      break;
    case Command::Erase:
      line = "Erased the " + displayChipName(chip.name);
      break;
    case Command::Lock:
      line = "Lock mode read back: " + lockModeText(result.lockReadBack);
      break;
    case Command::BlankCheck:
      line = format("Blank: all %lu bytes are FF", result.bytes);
      break;
    case Command::Write:
      line = format("Wrote %lu bytes to the ", result.bytes) + displayChipName(chip.name) +
             (result.verified ? ", verified" : ", not verified");
      if (result.lockReadBack != 0) line += ", lock " + lockModeText(result.lockReadBack);
      break;
    case Command::Verify:
      if (request.image && !request.image->compareOnly.empty()) {
        std::size_t compared = 0;
        for (bool fromRecord : request.image->compareOnly) compared += fromRecord;
        line = format("Verify OK: %zu bytes compared, %zu gap bytes left out", compared,
                      request.image->compareOnly.size() - compared);
      } else {
        line = format("Verify OK: %lu bytes match", result.bytes);
      }
      break;
    case Command::Read:
      line = format("Read %lu bytes into ", result.bytes) + shownName(request.output) +
             (request.outputHex ? " (Intel HEX)" : " (binary)");
      break;
  }
  if (!line.empty() && !request.serialText.empty())
    line += ", serial number " + request.serialText + (request.serialReused ? " (reused)" : "");
  // Verify compares what the file gives; its figures are the file image's
  // (gaps filled), not the chip's, and the line says so.
  if (!line.empty() && !result.crc32.empty())
    line += ", CRC-32 " + result.crc32 + ", sum " + result.byteSum +
            (request.command == Command::Verify ? " of the file image" : "");
  if (!line.empty()) print(line + format(" in %.2f s\n", result.seconds));
}

JsonReporter::JsonReporter(std::FILE* out) : out(out) {}

// Takes no lock itself: callers must hold `mutex`, or lines from two threads could mix. The flush
// lets a program reading a pipe see each event at once.
void JsonReporter::emit(const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Must be called before started() and finished(), which read these two fields without the lock.
void JsonReporter::forGangBeforeStart(const std::vector<std::string>& devices) {
  gangBeforeStart = true;
  gangDevices = devices;
}

void JsonReporter::summary(const std::vector<std::string>& devices, int boards, int ok, int failed,
                           int stopped, int code, double seconds) {
  // Names no single port, as the event speaks for the whole run; the devices are in "ports".
  const nlohmann::json j = {
      {"v", 1},           {"event", "summary"}, {"port", ""},       {"ports", devices},
      {"boards", boards}, {"ok", ok},           {"failed", failed}, {"stopped", stopped},
      {"code", code},     {"seconds", seconds}};
  const std::lock_guard<std::mutex> lock(mutex);
  emit(jsonLine(j));
}

void JsonReporter::started(const BoardRequest& request) {
  // With no devices named, the request goes out as one ordinary start event.
  if (!gangBeforeStart || gangDevices.empty()) return emitStarted(request);
  // A copy, as the request is const. Just the device and slot change per board, with slots counted
  // from 1 in the order of the list.
  BoardRequest board = request;
  for (std::size_t i = 0; i < gangDevices.size(); ++i) {
    board.port.device = gangDevices[i];
    board.slot = static_cast<int>(i + 1);
    emitStarted(board);
  }
}

void JsonReporter::emitStarted(const BoardRequest& request) {
  nlohmann::json j = {{"v", 1},
                      {"event", "start"},
                      {"port", request.port.device},
                      {"slot", request.slot},
                      {"command", commandName(request.command)}};
  if (request.image) j["file"] = request.image->path;
  if (request.command == Command::Read) j["file"] = request.output;
  // Taken after the object is built, so other threads wait just for the formatting and writing of
  // the line.
  const std::lock_guard<std::mutex> lock(mutex);
  emit(jsonLine(j));
}

void JsonReporter::progress(const BoardRequest& request, Stage phase, unsigned long done,
                            unsigned long total) {
  const std::lock_guard<std::mutex> lock(mutex);
  const int percent = percentOf(done, total);
  Last& last = lastBySlot[request.slot];
  if (phase == last.phase && percent == last.percent && done != 0 && done < total) return;
  last.phase = phase;
  last.percent = percent;
  emit(jsonLine(nlohmann::json({{"v", 1},
                                {"event", "progress"},
                                {"port", request.port.device},
                                {"slot", request.slot},
                                {"phase", phaseName(phase)},
                                {"done", done},
                                {"total", total}})));
}

void JsonReporter::finished(const BoardRequest& request, const BoardResult& result) {
  finished(request, result, result.ok() ? "ok" : "FAILED");
}

void JsonReporter::finished(const BoardRequest& request, const BoardResult& result,
                            const std::string& resultWord) {
  if (!gangBeforeStart) return emitFinished(request, result, resultWord);
  // Every board named ends with the failure that ended the run, then the summary.
  BoardRequest board = request;
  for (std::size_t i = 0; i < gangDevices.size(); ++i) {
    board.port.device = gangDevices[i];
    board.slot = static_cast<int>(i + 1);
    emitFinished(board, result, resultWord);
  }
  // With no devices there is still one result, for the request as it came, before a summary of 0
  // boards.
  if (gangDevices.empty()) emitFinished(request, result, resultWord);
  const int boards = static_cast<int>(gangDevices.size());
  // The boards share one outcome, so the counts are all or nothing. Stopped boards count as failed
  // too: 3 stopped boards give ok 0, failed 3, stopped 3. summary() takes the mutex itself, and as
  // that is not recursive it must not be held here.
  summary(gangDevices, boards, result.ok() ? boards : 0, result.ok() ? 0 : boards,
          result.code == kExitStopped ? boards : 0, result.code, result.seconds);
}

void JsonReporter::emitFinished(const BoardRequest& request, const BoardResult& result,
                                const std::string& resultWord) {
  nlohmann::json j = {{"v", 1},
                      {"event", "result"},
                      {"port", request.port.device},
                      {"slot", request.slot},
                      {"command", commandName(request.command)},
                      {"result", resultWord},
                      {"ok", result.ok()},
                      {"code", result.code},
                      {"error", result.error},
                      {"chip", result.chip.name},
                      {"seconds", result.seconds},
                      {"bytes", result.bytes},
                      {"wire_sent", result.wireSent},
                      {"wire_received", result.wireReceived}};
  const ChipFacts& chip = result.chip;
  if (chip.detected) {
    j["maker"] = chip.maker;
    j["signature"] = {chip.signature[0], chip.signature[1]};
    j["scheme"] = chip.scheme;
    j["flash_size"] = chip.flashSize;
    if (!chip.name.empty()) j["lock_mode"] = lockModeText(chip.lockMode);
  }
  if (!result.crc32.empty()) {
    j["crc32"] = result.crc32;
    j["sum"] = result.byteSum;
    if (request.command == Command::Verify) j["checksums_of"] = "file image";
  }
  if (!request.serialText.empty()) {
    j["serial_number"] = request.serialText;
    j["serial_reused"] = request.serialReused;
  }
  if (result.difference) {
    j["address"] = result.address;
    if (result.fileByte >= 0) j["file_byte"] = result.fileByte;
    j["flash_byte"] = result.flashByte;
  }
  if (!result.hints.empty()) j["hints"] = result.hints;
  if (request.command == Command::Write) j["verified"] = result.verified;
  const std::lock_guard<std::mutex> lock(mutex);
  emit(jsonLine(j));
}

void JsonReporter::portList(const std::vector<SerialPortInfo>& ports) {
  // Held for the whole list, so no event from another thread comes between the ports and their
  // result.
  const std::lock_guard<std::mutex> lock(mutex);
  for (const SerialPortInfo& p : ports) {
    nlohmann::json j = {{"v", 1},
                        {"event", "port"},
                        {"port", p.device},
                        {"by_id", p.byId},
                        {"by_path", p.byPath},
                        {"vendor", p.vendorId},
                        {"product", p.productId},
                        {"serial", p.serial},
                        {"driver", p.driver}};
    if (!p.manufacturer.empty()) j["manufacturer"] = p.manufacturer;
    if (!p.product.empty()) j["product_name"] = p.product;
    // A negative timer value is treated as unknown and its key is left out, while 0 is reported.
    if (p.latencyTimerMs >= 0) j["latency_timer_ms"] = p.latencyTimerMs;
    emit(jsonLine(j));
  }
  // Closes the list even when no port was found: that is ok with count 0, not an error.
  emit(jsonLine(nlohmann::json({{"v", 1},
                                {"event", "result"},
                                {"port", ""},
                                {"command", "list"},
                                {"ok", true},
                                {"code", 0},
                                {"error", ""},
                                {"chip", ""},
                                {"seconds", 0.0},
                                {"count", ports.size()}})));
}
