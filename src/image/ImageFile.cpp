// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageFile.h"

#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FileIo.h"
#include "HexReader.h"
#include "ImageName.h"

namespace {

// Enough of a file to see what it is.
constexpr std::size_t kSniffBytes = 4096;

wxString fileNameOf(const wxString& path) { return shownPath(wxFileName(path).GetFullName()); }

// Where a HEX text would start: past a UTF-8 byte order mark and white space.
std::size_t firstSignificant(const std::string& bytes) {
  std::size_t i = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (i < bytes.size() && std::strchr(" \t\r\n\f\v", bytes[i]) && bytes[i] != '\0') ++i;
  return i;
}

// A control byte in the first few KiB: a binary image, not a text. UTF-16
// (a HEX file saved so) is text with a zero byte beside each character.
bool looksBinary(const std::string& bytes) {
  if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                             static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                            (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                             static_cast<unsigned char>(bytes[1]) == 0xFF)))
    return false;
  const std::size_t end = std::min(bytes.size(), kSniffBytes);
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 && !std::strchr("\t\r\n\f\v", c)) || c == 0x7F) return true;
    if (c == 0) return true;
  }
  return false;
}

wxString describeStart(const std::string& bytes) {
  const std::size_t at = firstSignificant(bytes);
  if (at >= bytes.size()) return "it holds only white space";
  const unsigned char c = static_cast<unsigned char>(bytes[at]);
  if (c > 0x20 && c < 0x7F) return wxString::Format("it starts with '%c'", c);
  return wxString::Format("it starts with byte 0x%02X", c);
}

}  // namespace

bool looksLikeIntelHex(const char* bytes, std::size_t size) {
  std::size_t i = 0;
  if (size >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    i = 3;
  for (; i < size; ++i) {
    const char c = bytes[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
    return c == ':';
  }
  return false;
}

bool hasHexExtension(const wxString& path) {
  // As for imageNameFor: the leading dots of a hidden file start no extension.
  wxString name = fileNameOf(path).Lower();
  while (name.StartsWith(".")) name.erase(0, 1);
  return name.EndsWith(".hex") || name.EndsWith(".ihx") || name.EndsWith(".ihex");
}

bool fileLooksLikeIntelHex(const wxString& path) {
  std::string start;
  if (readRegularFileBytes(pathBytes(path), start, kSniffBytes, nullptr, true) != 0) return false;
  return hasHexExtension(path) || looksLikeIntelHex(start.data(), start.size());
}

wxString imageFileForLoad(const wxString& loaded, bool isHex) {
  return isHex ? imageNameFor(loaded) : loaded;
}

LoadedImage loadImage(const wxString& path, ImageFormat format, HexImage* records) {
  LoadedImage image;
  const auto fail = [&](LoadedImage::Status status, const wxString& why) {
    image.status = status;
    image.error = why;
    image.bytes.clear();
    return image;
  };
  const auto tooLarge = [&](unsigned long long size) {
    return fail(LoadedImage::TooLarge,
                wxString::Format("Image too large: %llu bytes in %s, an 8051 holds at most %zu",
                                 size, fileNameOf(path), kCodeSpace));
  };

  // A binary image is read no further than the code space and one byte more.
  const std::size_t limit = format == ImageFormat::Bin ? kCodeSpace : kMaxHexFileSize;
  std::string text;
  FileReadInfo info;
  const int err = readRegularFileBytes(pathBytes(path), text, limit, &info);
  if (err == ENOENT || err == ENOTDIR)
    return fail(LoadedImage::NotFound, "File not found: " + shownPath(path));
  if (err == EINVAL)
    return fail(LoadedImage::NotRegular, "Could not read " + shownPath(path) + ": it is " +
                                             fileKindText(info.mode) + ", not a regular file");
  if (err == EFBIG) {
    if (format != ImageFormat::Hex) return tooLarge(info.size);
    return fail(LoadedImage::TooLarge,
                wxString::Format("HEX file too large: %llu bytes in %s, more than the %zu read",
                                 info.size, fileNameOf(path), kMaxHexFileSize));
  }
  if (err != 0)
    return fail(LoadedImage::Unreadable,
                "Could not read " + shownPath(path) + ": " + errnoText(err));

  image.wasHex = format == ImageFormat::Hex ||
                 (format == ImageFormat::Auto &&
                  (hasHexExtension(path) || looksLikeIntelHex(text.data(), text.size())));
  if (!image.wasHex) {
    if (text.size() > kCodeSpace) return tooLarge(text.size());
    image.bytes.assign(text.begin(), text.end());
    return image;
  }
  HexImage parsed = parseIntelHex(text.data(), text.size());
  // A binary image under a HEX name: say so, not where the first record went wrong.
  if (!parsed.ok && format == ImageFormat::Auto && looksBinary(text) &&
      !looksLikeIntelHex(text.data(), text.size())) {
    image.binaryUnderHexName = true;
    return fail(LoadedImage::BadHex,
                fileNameOf(path) + " does not look like Intel HEX (" + describeStart(text) + ")");
  }
  if (!parsed.ok)
    return fail(LoadedImage::BadHex,
                "HEX error in " + fileNameOf(path) + " " + wxString::FromUTF8(parsed.error));
  if (parsed.bytes.size() > kCodeSpace) return tooLarge(parsed.bytes.size());
  if (records) *records = parsed;
  image.bytes = std::move(parsed.bytes);
  if (!parsed.sawEnd)
    image.warning = "no end-of-file record in " + fileNameOf(path) +
                    ": if the file was cut short, its end is missing from the image";
  return image;
}

std::string toIntelHex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char line[64];
  const auto record = [&](unsigned count, unsigned address, unsigned type,
                          const unsigned char* data) {
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    int n = std::snprintf(line, sizeof line, ":%02X%04X%02X", count, address & 0xFFFF, type);
    out.append(line, static_cast<std::size_t>(n));
    for (unsigned i = 0; i < count; ++i) {
      n = std::snprintf(line, sizeof line, "%02X", data[i]);
      out.append(line, static_cast<std::size_t>(n));
      sum += data[i];
    }
    n = std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out.append(line, static_cast<std::size_t>(n));
  };
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    if (at % 0x10000 == 0 && at > 0) {
      const unsigned char upper[2] = {static_cast<unsigned char>(at >> 24),
                                      static_cast<unsigned char>(at >> 16)};
      record(2, 0, 4, upper);
    }
    const std::size_t count = std::min<std::size_t>(16, bytes.size() - at);
    record(static_cast<unsigned>(count), static_cast<unsigned>(at & 0xFFFF), 0, &bytes[at]);
  }
  record(0, 0, 1, nullptr);
  return out;
}
