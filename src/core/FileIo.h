#ifndef FILEIO_H
#define FILEIO_H

#include <wx/string.h>

#include <cstddef>
#include <string>

// The one way a wxString path becomes the bytes the file functions take: the
// locale's encoding where it can hold the name, else UTF-8.
std::string pathBytes(const wxString& path);

// The system's text for the error number `err` (thread-safe).
wxString errnoText(int err);

// Why `path` could not be opened, for a user: the error text, and for a
// permission refusal the fix (the group that owns the device, usermod, log in
// again). `what` names the thing, e.g. "port /dev/ttyUSB0".
wxString openFailureText(const wxString& what, const std::string& path, int err);

// The whole of a regular file. Anything else (a FIFO, a device, a directory)
// is refused before it is opened for reading, so nothing can block. False
// with `error` set (and `err` the errno, EFBIG past maxBytes, EINVAL for a
// file that is not regular) when the file cannot be read.
bool readRegularFile(const wxString& path, std::string& bytes, std::size_t maxBytes,
                     wxString& error, int* err = nullptr);

// True unless `path` exists and is not a regular file (a FIFO, a device, a
// directory); then `error` says what it is.
bool writableAsRegularFile(const wxString& path, wxString& error);

// A file that appears under its name only when complete: the bytes go to a
// new file beside the target, which commit() renames over it. Until then an
// existing file of that name stays as it was; destroying an uncommitted
// writer removes the temporary file.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file beside `target`; false with `error` set.
  bool open(const wxString& target, wxString& error);
  bool write(const void* data, std::size_t size, wxString& error);
  // Puts the file in place under its name; false with `error` set (the old file then stays).
  bool commit(wxString& error);
  // Removes the temporary file; the target is untouched.
  void abort();
  bool isOpen() const { return fd >= 0; }

 private:
  int fd = -1;
  std::string targetPath;
  std::string tempPath;
  wxString targetName;
};

// Writes `bytes` to `target` through an AtomicFileWriter.
bool writeFileAtomically(const wxString& target, const void* data, std::size_t size,
                         wxString& error);

#endif
