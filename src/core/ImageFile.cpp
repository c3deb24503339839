#include "ImageFile.h"

#include <wx/filename.h>

#include <cerrno>
#include <cstdio>

#include "FileIo.h"
#include "HexReader.h"

bool looksLikeIntelHex(const char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
    return c == ':';
  }
  return false;
}

bool fileLooksLikeIntelHex(const wxString& path) {
  // Only the start is needed, but the file must be a regular one to be read at all.
  std::string bytes;
  wxString error;
  if (!readRegularFile(path, bytes, kMaxHexFileSize, error)) return false;
  return looksLikeIntelHex(bytes.data(), bytes.size());
}

LoadedImage loadImage(const wxString& path, ImageFormat format) {
  LoadedImage image;
  std::string text;
  int err = 0;
  if (!readRegularFile(path, text, kMaxHexFileSize, image.error, &err)) {
    image.status = err == ENOENT || err == ENOTDIR ? LoadedImage::NotFound
                   : err == EINVAL                 ? LoadedImage::NotRegular
                   : err == EFBIG                  ? LoadedImage::TooLarge
                                                   : LoadedImage::Unreadable;
    if (image.status == LoadedImage::NotFound) image.error = "File not found: " + path;
    return image;
  }
  const bool hex = format == ImageFormat::Hex ||
                   (format == ImageFormat::Auto && looksLikeIntelHex(text.data(), text.size()));
  if (!hex) {
    if (text.size() > kCodeSpace) {
      image.status = LoadedImage::TooLarge;
      image.error = wxString::Format("Image too large: %zu bytes, an 8051 holds at most %zu",
                                     text.size(), kCodeSpace);
      return image;
    }
    image.bytes.assign(text.begin(), text.end());
    return image;
  }
  image.wasHex = true;
  HexImage parsed = parseIntelHex(text.data(), text.size());
  if (!parsed.ok) {
    image.status = LoadedImage::BadHex;
    image.error =
        "HEX error in " + wxFileName(path).GetFullName() + " " + wxString::FromUTF8(parsed.error);
    return image;
  }
  if (parsed.bytes.size() > kCodeSpace) {
    image.status = LoadedImage::TooLarge;
    image.error = wxString::Format("Image too large: %zu bytes, an 8051 holds at most %zu",
                                   parsed.bytes.size(), kCodeSpace);
    return image;
  }
  image.bytes = std::move(parsed.bytes);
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
