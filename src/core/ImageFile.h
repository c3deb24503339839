#ifndef IMAGEFILE_H
#define IMAGEFILE_H

#include <wx/string.h>

#include <cstddef>
#include <string>
#include <vector>

// The 8051's code space: no image of these chips, and no dump, is larger.
constexpr std::size_t kCodeSpace = 0x10000;
// A HEX text far past what the largest image needs was picked by mistake.
constexpr std::size_t kMaxHexFileSize = 64u << 20;

enum class ImageFormat { Auto, Hex, Bin };

// Intel HEX by content: the first character that is not white space is ':'.
bool looksLikeIntelHex(const char* bytes, std::size_t size);
// The same for a file (its first few KiB); false when it cannot be read.
bool fileLooksLikeIntelHex(const wxString& path);

// An image file read into memory: Intel HEX converted (by content, or as
// `format` says), anything else taken byte for byte. Nothing is written.
struct LoadedImage {
  enum Status { Ok, NotFound, Unreadable, NotRegular, BadHex, TooLarge } status = Ok;
  bool wasHex = false;
  std::vector<unsigned char> bytes;
  // For the user: "HEX error in fw.ihx line 12: checksum mismatch (...)", ...
  wxString error;
  explicit operator bool() const { return status == Ok; }
};
LoadedImage loadImage(const wxString& path, ImageFormat format = ImageFormat::Auto);

// Intel HEX text of `bytes` from address 0: 16-byte data records, an 04
// record at each 64 KiB boundary, the end-of-file record; CR LF line ends.
std::string toIntelHex(const std::vector<unsigned char>& bytes);

#endif
