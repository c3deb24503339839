// SPDX-License-Identifier: GPL-3.0-or-later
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

// Intel HEX by content: the first character that is not white space (after
// a UTF-8 byte order mark, if any) is ':'.
bool looksLikeIntelHex(const char* bytes, std::size_t size);
// A name that only Intel HEX wears: ".hex", ".ihx" or ".ihex", in any case.
bool hasHexExtension(const wxString& path);
// Whether a Load of `path` is Intel HEX, to be converted by the load job
// (readAndConvertFile), rather than a binary image: its first few KiB look
// like HEX, or its name is a HEX name (a HEX file with a comment or a byte
// order mark in front, or saved as UTF-16, must fail as HEX with its line,
// not be programmed as it is). False when the file cannot be read as a
// regular file; loading it as an image then says why. Never blocks.
bool fileLooksLikeIntelHex(const wxString& path);

// The file that Write, Verify and the size check use after a successful Load
// of `loaded`: for Intel HEX (isHex, from fileLooksLikeIntelHex) the image the
// load job wrote beside it, imageNameFor(loaded); for a binary image the very
// file. After a failed load there is none: the window must refuse Write and
// Verify rather than call this.
wxString imageFileForLoad(const wxString& loaded, bool isHex);

// An image file read into memory: Intel HEX converted (by content as
// fileLooksLikeIntelHex decides, or as `format` says: Hex makes a binary fail
// as HEX with its line, Bin takes a HEX text byte for byte), anything else
// taken byte for byte. Nothing is written, beside the file or anywhere.
struct LoadedImage {
  enum Status {
    Ok,
    NotFound,    // "File not found: PATH"
    Unreadable,  // "Could not read PATH: Permission denied", ...
    NotRegular,  // "Could not read PATH: it is a FIFO, not a regular file"
    BadHex,      // "HEX error in fw.ihx line 12: checksum mismatch (...)"
    TooLarge,    // "Image too large: 70000 bytes, an 8051 holds at most 65536"
  } status = Ok;
  bool wasHex = false;
  // BadHex: a binary image, by its content, under a HEX name ("blink.hex does
  // not look like Intel HEX (it starts with byte 0x02)").
  bool binaryUnderHexName = false;
  std::vector<unsigned char> bytes;
  // For the user, when !ok; empty otherwise.
  wxString error;
  // For the user when ok yet doubtful: a HEX file without its end-of-file record.
  wxString warning;
  explicit operator bool() const { return status == Ok; }
};
// `records`, when given, receives the HEX file's records as read (for its
// gaps), so that nobody reads the file a second time.
struct HexImage;
LoadedImage loadImage(const wxString& path, ImageFormat format = ImageFormat::Auto,
                      HexImage* records = nullptr);

// Intel HEX text of `bytes` from address 0: 16-byte data records, an 04
// record at each 64 KiB boundary, the end-of-file record; CR LF line ends.
std::string toIntelHex(const std::vector<unsigned char>& bytes);

#endif
