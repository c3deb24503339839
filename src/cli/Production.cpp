// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's glue to the production run: options into settings,
// and `zelmprog checksum`.
#include "Production.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ExitCode.h"
#include "FileIo.h"
#include "StringHelpers.h"

namespace {

ProductionSerial serialOf(const SerialOptions& options) {
  ProductionSerial serial;
  serial.enabled = options.enabled;
  serial.start = options.start;
  serial.step = options.step;
  serial.listFile = options.list;
  serial.address = options.address;
  serial.size = options.size;
  parseSerialFormat(options.format, serial.format);
  serial.overwrite = options.overwrite;
  return serial;
}

}  // namespace

std::shared_ptr<const ProductionImage> loadCommandImage(const Invocation& inv, std::string& error) {
  const ProductionImageLoad load = loadProductionImage(inv.file, inv.format, inv.fill);
  if (!load) {
    error = load.error;
    if (load.binaryUnderHexName) error += "; use --format bin";
  }
  return load.image;
}

int runChecksum(const Invocation& inv) {
  std::string error;
  const std::shared_ptr<const ProductionImage> image = loadCommandImage(inv, error);
  const FilledImage filled = image ? image->filled : FilledImage();
  const FlashChecksums flash =
      flashChecksums(filled.bytes, inv.chip, inv.checksumSize, inv.file, error);
  const ImageChecksums sums = image ? image->sums : imageChecksums(filled.bytes);
  if (inv.json) {
    nlohmann::json j = {{"v", 1},
                        {"event", "checksum"},
                        {"file", inv.file},
                        {"ok", error.empty()},
                        {"code", error.empty() ? 0 : kExitFile},
                        {"error", error}};
    if (error.empty()) {
      j["covers"] = "file image";
      j["bytes"] = filled.bytes.size();
      j["gap_bytes"] = filled.gapBytes();
      j["fill"] = hex2(inv.fill);
      j["crc32"] = sums.crc32Text();
      j["sum"] = sums.byteSumText();
      j["sha256"] = sums.sha256Text();
      // --chip or --size: the whole flash as a programmed chip holds it.
      if (flash.size)
        j["flash"] = {{"covers", "chip flash"},
                      {"chip", flash.chip},
                      {"bytes", flash.size},
                      {"unused_bytes", flash.unused},
                      {"crc32", flash.sums.crc32Text()},
                      {"sum", flash.sums.byteSumText()},
                      {"sha256", flash.sums.sha256Text()}};
    }
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  if (!error.empty()) {
    std::fprintf(stderr, "zelmprog: error: %s\n", error.c_str());
    return kExitFile;
  }
  if (inv.json) return kExitOk;
  std::string line =
      shownName(inv.file) + ": file image, " + std::to_string(filled.bytes.size()) + " bytes";
  if (filled.gapBytes() > 0)
    line +=
        " (" + std::to_string(filled.gapBytes()) + " gap bytes filled with " + hex2(inv.fill) + ")";
  std::printf("%s, %s\n", line.c_str(), sums.text().c_str());
  if (flash.size)
    std::printf("%s: %s, %zu bytes (%zu unused bytes FF), %s\n", shownName(inv.file).c_str(),
                flash.covers().c_str(), flash.size, flash.unused, flash.sums.text().c_str());
  return kExitOk;
}

std::string serialSeriesName(const SerialOptions& serial) {
  return productionSeriesName(serialOf(serial));
}

std::string recordsLocation(const Invocation& inv) {
  if (!inv.records.empty()) return inv.records;
  const char* env = std::getenv("ZELMPROG_RECORDS");
  return env && *env ? std::string(env) : std::string();
}

ProductionSettings productionSettings(const Invocation& inv) {
  ProductionSettings settings;
  settings.command = inv.command;
  settings.chip = inv.chip;
  settings.serial = serialOf(inv.serial);
  settings.records = recordsLocation(inv);
  // Numbers that never repeat need somewhere to be kept; a job's run too.
  settings.defaultRecords = inv.serial.enabled || inv.tool == Tool::Run;
  settings.commandText = inv.tool == Tool::Run ? "run " + inv.jobFile : commandName(inv.command);
  settings.product = inv.product;
  settings.tell = [](const std::string& text) {
    std::fprintf(stderr, "zelmprog: %s\n", text.c_str());
  };
  settings.notePrefix = "zelmprog: ";
  return settings;
}

std::shared_ptr<ProductionRun> openProduction(const Invocation& inv,
                                              std::shared_ptr<const ProductionImage> image,
                                              const std::string& seriesName, int& code,
                                              std::string& error, std::string& notice) {
  const SerialOptions& serial = inv.serial;
  if (serial.enabled) {
    SerialFormat format = SerialFormat::Le;
    code = kExitUsage;
    if (!parseSerialFormat(serial.format, format)) {
      error = "--serial-format " + serial.format + " is not le, be, bcd or ascii";
      return nullptr;
    }
    if (!image) {
      error = "serial numbers need an image to write";
      return nullptr;
    }
    if (serial.size < kMinSerialSize || serial.size > kMaxSerialSize) {
      error = "--serial-size must be 1 to 8 bytes";
      return nullptr;
    }
    if (serial.list.empty()) {
      const SerialBytes fits = encodeSerial(serial.start, serial.size, format);
      if (!fits.ok) {
        error = "--serial: " + fits.error;
        return nullptr;
      }
      // The records count numbers in a signed 64-bit column.
      constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
      if (serial.start > kLargest) {
        error = "--serial " + serial.startText + ": the records hold serial numbers up to " +
                std::to_string(kLargest);
        return nullptr;
      }
      if (serial.step > kLargest) {
        error = "--serial-step: at most " + std::to_string(kLargest);
        return nullptr;
      }
    }
    code = 0;
  }
  ProductionSettings settings = productionSettings(inv);
  settings.seriesName = seriesName;
  ProductionOpen opened;
  std::shared_ptr<ProductionRun> run = ProductionRun::open(settings, std::move(image), opened);
  code = opened.code;
  error = opened.error;
  notice = opened.notice;
  return run;
}
