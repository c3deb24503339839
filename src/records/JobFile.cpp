// SPDX-License-Identifier: GPL-3.0-or-later
// Job files in TOML through toml++. toml++ reports a syntax error by
// throwing: it is caught here and becomes the result's text.
#include "JobFile.h"

#include <toml++/toml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "ChipTable.h"
#include "FileIo.h"
#include "ImageChecksums.h"
#include "RecordsStore.h"
#include "StringHelpers.h"

namespace {

constexpr std::size_t kMaxJobFile = 1u << 20;

// "auto" or the table's spelling of a chip's name; empty for no chip we know.
std::string chipName(const std::string& name) {
  if (lower(name) == "auto") return "auto";
  const ChipRow* row = chipByName(name);
  return row ? row->name : std::string();
}

// "auto" and the table's names, as a list in words: what a job's chip may be.
std::string chipChoices() {
  std::vector<std::string> names = chipNames();
  names.insert(names.begin(), "auto");
  return joinWords(names, ", ", " or ");
}

bool isSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads one table's keys into the job, the first bad one ending it.
class JobReader {
 public:
  explicit JobReader(const std::string& fileName) : name(fileName) {}
  bool ok() const { return error.empty(); }
  std::string error;

  void fail(const toml::node& node, const std::string& key, const std::string& what) {
    if (!error.empty()) return;
    error = name;
    if (node.source().begin.line > 0) error += " line " + std::to_string(node.source().begin.line);
    error += ": key '" + key + "': " + what;
  }
  void missing(const std::string& key) {
    if (error.empty()) error = name + ": key '" + key + "' is missing";
  }

  bool text(const toml::node& node, const std::string& key, std::string& out) {
    if (const auto* v = node.as_string()) {
      out = v->get();
      return true;
    }
    fail(node, key, "must be a string");
    return false;
  }
  bool flag(const toml::node& node, const std::string& key, bool& out) {
    if (const auto* v = node.as_boolean()) {
      out = v->get();
      return true;
    }
    fail(node, key, "must be true or false");
    return false;
  }
  bool integer(const toml::node& node, const std::string& key, std::int64_t low, std::int64_t high,
               const std::string& range, std::int64_t& out) {
    const auto* v = node.as_integer();
    if (!v) {
      fail(node, key, "must be a whole number, " + range);
      return false;
    }
    if (v->get() < low || v->get() > high) {
      fail(node, key, "must be " + range + " (found " + std::to_string(v->get()) + ")");
      return false;
    }
    out = v->get();
    return true;
  }

  void readTop(const toml::table& table, Job& job) {
    static const std::set<std::string> known = {"image",      "image_sha256", "chip",    "lock",
                                                "fill",       "verify",       "records", "ports",
                                                "ports_file", "repeat",       "serial",  "product"};
    for (auto&& [k, node] : table) {
      const std::string key(k.str());
      if (!known.count(key)) {
        fail(node, key, "unknown key");
        return;
      }
      std::int64_t n = 0;
      if (key == "image") {
        if (text(node, key, job.image) && job.image.empty()) fail(node, key, "must name a file");
      } else if (key == "image_sha256") {
        if (text(node, key, job.imageSha256)) {
          if (!isSha256(job.imageSha256))
            fail(node, key, "must be 64 hex digits (found '" + job.imageSha256 + "')");
          job.imageSha256 = lower(job.imageSha256);
        }
      } else if (key == "chip") {
        std::string chip;
        if (text(node, key, chip)) {
          job.chip = chipName(chip);
          if (job.chip.empty())
            fail(node, key, "unknown chip '" + chip + "' (" + chipChoices() + ")");
        }
      } else if (key == "lock") {
        if (integer(node, key, 2, 4, "2, 3 or 4", n)) job.lock = static_cast<int>(n);
      } else if (key == "fill") {
        if (integer(node, key, 0, 255, "a byte, 0 to 255", n)) job.fill = static_cast<unsigned>(n);
      } else if (key == "verify") {
        flag(node, key, job.verify);
      } else if (key == "records") {
        // A job file is copied and shown about: a password stays out of it.
        if (text(node, key, job.records) && shownLocation(job.records) != job.records)
          fail(node, key,
               "holds a password; leave it out and give it in ~/.pgpass, PGPASSWORD or a "
               "service file");
      } else if (key == "product") {
        text(node, key, job.product);
      } else if (key == "ports") {
        const auto* array = node.as_array();
        if (!array) {
          fail(node, key, "must be a list of port names");
          return;
        }
        for (const toml::node& port : *array) {
          std::string p;
          if (!text(port, key, p)) return;
          job.ports.push_back(p);
        }
      } else if (key == "ports_file") {
        text(node, key, job.portsFile);
      } else if (key == "repeat") {
        flag(node, key, job.repeat);
      } else if (key == "serial") {
        const auto* serial = node.as_table();
        if (!serial) {
          fail(node, key, "must be a table ([serial])");
          return;
        }
        readSerial(*serial, job.serial);
      }
      if (!ok()) return;
    }
    if (job.image.empty())
      missing("image");
    else if (job.imageSha256.empty())
      missing("image_sha256");
    // A board is locked only after a good verify, as --lock excludes
    // --no-verify on the command line: without one the lock would be skipped.
    if (ok() && job.lock != 0 && !job.verify)
      fail(*table.get("verify"), "verify",
           "must be true when the job locks (lock = " + std::to_string(job.lock) +
               "): a board is locked only after a good verify");
    if (ok() && !job.ports.empty() && !job.portsFile.empty())
      fail(*table.get("ports_file"), "ports_file",
           "a job names its ports or a ports file, not both");
  }

  void readSerial(const toml::table& table, JobSerial& serial) {
    static const std::set<std::string> known = {"start", "step",   "list",      "at",
                                                "size",  "format", "overwrite", "series"};
    serial.enabled = true;
    bool hasStart = false, hasAt = false;
    for (auto&& [k, node] : table) {
      const std::string key(k.str());
      const std::string shown = "serial." + key;
      if (!known.count(key)) {
        fail(node, shown, "unknown key");
        return;
      }
      std::int64_t n = 0;
      if (key == "start") {
        hasStart = integer(node, shown, 0, INT64_MAX, "0 or more", serial.start);
      } else if (key == "step") {
        integer(node, shown, 1, INT64_MAX, "1 or more", serial.step);
      } else if (key == "list") {
        if (text(node, shown, serial.list) && serial.list.empty())
          fail(node, shown, "must name a file");
      } else if (key == "at") {
        hasAt = integer(node, shown, 0, 0xFFFF, "an address, 0 to 0xFFFF", n);
        serial.address = static_cast<std::size_t>(n);
      } else if (key == "size") {
        if (integer(node, shown, kMinSerialSize, kMaxSerialSize, "1 to 8 bytes", n))
          serial.size = static_cast<unsigned>(n);
      } else if (key == "format") {
        std::string format;
        if (text(node, shown, format) && !parseSerialFormat(format, serial.format))
          fail(node, shown, "must be le, be, bcd or ascii (found '" + format + "')");
      } else if (key == "overwrite") {
        flag(node, shown, serial.overwrite);
      } else if (key == "series") {
        text(node, shown, serial.series);
      }
      if (!ok()) return;
    }
    if (!hasAt)
      missing("serial.at");
    else if (hasStart && !serial.list.empty())
      fail(*table.get("list"), "serial.list",
           "a job takes its numbers from start or a list, not both");
    else if (!hasStart && serial.list.empty())
      missing("serial.start");
    else if (serial.list.empty() && serial.size > 0 &&
             static_cast<std::uint64_t>(serial.start) > serialMaximum(serial.size, serial.format))
      fail(
          *table.get("start"), "serial.start",
          encodeSerial(static_cast<std::uint64_t>(serial.start), serial.size, serial.format).error);
  }

 private:
  std::string name;
};

}  // namespace

bool JobSerial::operator==(const JobSerial& o) const {
  if (enabled != o.enabled) return false;
  if (!enabled) return true;
  // A list stands for start and step.
  if (list.empty() && (start != o.start || step != o.step)) return false;
  return list == o.list && address == o.address && size == o.size && format == o.format &&
         overwrite == o.overwrite && series == o.series;
}

bool Job::operator==(const Job& o) const {
  return image == o.image && imageSha256 == o.imageSha256 && chip == o.chip && lock == o.lock &&
         fill == o.fill && verify == o.verify && serial == o.serial && records == o.records &&
         product == o.product && ports == o.ports && portsFile == o.portsFile && repeat == o.repeat;
}

JobFileResult parseJob(const std::string& text, const std::string& name) {
  JobFileResult result;
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    result.error = name + " line " + std::to_string(e.source().begin.line) + ": " +
                   std::string(e.description());
    return result;
  } catch (const std::exception& e) {
    result.error = name + ": " + e.what();
    return result;
  }
  JobReader reader(name);
  reader.readTop(table, result.job);
  if (!reader.ok()) {
    result.error = reader.error;
    result.job = Job{};
    return result;
  }
  result.ok = true;
  return result;
}

JobFileResult readJobFile(const std::string& path) {
  JobFileResult result;
  std::string text;
  if (!readWholeFile(path, kMaxJobFile, text, result.error)) return result;
  return parseJob(text, path);
}

std::string jobToToml(const Job& job) {
  toml::table table;
  table.insert("image", job.image);
  table.insert("image_sha256", job.imageSha256);
  table.insert("chip", job.chip);
  if (job.lock != 0) table.insert("lock", job.lock);
  table.insert("fill", static_cast<std::int64_t>(job.fill));
  table.get("fill")->as_integer()->flags(toml::value_flags::format_as_hexadecimal);
  table.insert("verify", job.verify);
  if (!job.records.empty()) table.insert("records", job.records);
  if (!job.product.empty()) table.insert("product", job.product);
  if (!job.ports.empty()) {
    toml::array ports;
    for (const std::string& p : job.ports) ports.push_back(p);
    table.insert("ports", ports);
  }
  if (!job.portsFile.empty()) table.insert("ports_file", job.portsFile);
  table.insert("repeat", job.repeat);
  if (job.serial.enabled) {
    const JobSerial& s = job.serial;
    table.insert("serial", toml::table{});
    toml::table& serial = *table.get("serial")->as_table();
    if (s.list.empty()) {
      serial.insert("start", s.start);
      serial.insert("step", s.step);
    } else {
      serial.insert("list", s.list);
    }
    serial.insert("at", static_cast<std::int64_t>(s.address));
    serial.get("at")->as_integer()->flags(toml::value_flags::format_as_hexadecimal);
    serial.insert("size", static_cast<std::int64_t>(s.size));
    serial.insert("format", std::string(serialFormatName(s.format)));
    serial.insert("overwrite", s.overwrite);
    if (!s.series.empty()) serial.insert("series", s.series);
  }
  std::ostringstream out;
  out << "# zelmprog job file\n" << table << "\n";
  return out.str();
}

bool writeJobFile(const std::string& path, const Job& job, std::string& error) {
  std::string text;
  try {
    text = jobToToml(job);
  } catch (const std::exception& e) {
    error = "Could not write " + path + ": " + e.what();
    return false;
  }
  AtomicFile file;
  int err = file.open(path);
  if (err == 0) err = file.write(text.data(), text.size());
  if (err == 0) err = file.commit();
  if (err != 0) {
    error = "Could not write " + path + ": " +
            (err == EINVAL ? std::string("not a regular file") : std::string(std::strerror(err)));
    return false;
  }
  return true;
}

std::string jobRelativePath(const std::string& jobPath, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::size_t slash = jobPath.rfind('/');
  if (slash == std::string::npos) return path;
  return jobPath.substr(0, slash + 1) + path;
}

JobImageCheck checkJobImage(const Job& job, const std::string& jobPath) {
  JobImageCheck check;
  check.path = jobRelativePath(jobPath, job.image);
  const ImageSha256 sum = imageFileSha256(check.path, job.fill);
  if (!sum.ok) {
    check.error = sum.error;
    return check;
  }
  check.sha256 = sum.hex;
  // A job saved by an earlier version holds the HEX file's own hash: the
  // same file still passes.
  const std::string fixed = lower(job.imageSha256);
  if (sum.hex != fixed && sum.fileHex != fixed) {
    check.error = "Image " + check.path + " is not the job's: its SHA-256 is " + sum.hex +
                  ", the job fixes " + fixed;
    return check;
  }
  check.ok = true;
  return check;
}
