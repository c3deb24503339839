// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FILEIO_H
#define FILEIO_H

#include <sys/types.h>
#include <wx/string.h>

#include <cstddef>
#include <string>

// --- Beneath: paths as bytes, results as errno values (0 for success), no
// wxWidgets, so that a plain converter command links these alone. Every file
// the libraries read whole goes through readRegularFileBytes. ---

// "a FIFO", "a directory", ... for a file that is not regular.
const char* fileKindText(mode_t mode);

// A file name for a message: UTF-8 kept, each control character and each
// byte that is no UTF-8 shown as \xNN ("caf\xe9.ihx").
std::string shownName(const std::string& bytes);

// The file `path` stands for once its symbolic links are followed, even to a
// file that does not exist yet (a dangling link): the name to write.
std::string followLinks(const std::string& path);

// Whether `a` and `b` name one file: the same device and inode when both
// exist, else the same name once links and the folder are resolved.
bool sameFile(const std::string& a, const std::string& b);

struct FileReadInfo {
  // The file's mode as stat saw it (its kind, when the read was refused with EINVAL).
  mode_t mode = 0;
  // Its size as stat saw it (the size refused with EFBIG).
  unsigned long long size = 0;
};

// The whole of the regular file `path` into `bytes`: 0, or the errno that
// stopped it. A FIFO, a device, a directory or a socket is refused with
// EINVAL before it is opened for reading, so nothing can block; a file larger
// than `maxBytes` is refused with EFBIG, from its size before any read. With
// `prefix` true, a larger file is no error: its first `maxBytes` come back.
// `bytes` is empty after a failure.
int readRegularFileBytes(const std::string& path, std::string& bytes, std::size_t maxBytes,
                         FileReadInfo* info = nullptr, bool prefix = false);

// The whole of the regular file `path` (at most `maxBytes`) into `bytes`:
// true, or false with the user's text in `error`: "Could not read PATH: ...".
bool readWholeFile(const std::string& path, std::size_t maxBytes, std::string& bytes,
                   std::string& error);

// The writer behind AtomicFileWriter, on byte paths. The new file is made
// in the target's folder (the folder of the file a symbolic link points to,
// so the link stays) as an unnamed file (O_TMPFILE), so that a run killed
// before commit() leaves nothing behind; commit() gives it a short name of
// its own and then the target's in one step: swapped with the old file
// (renameat2 RENAME_EXCHANGE), which is then removed. So the name always
// holds a complete file, old or new, and no file system flush is forced, as
// a rename over an existing file would (ext4 auto_da_alloc); file systems
// without the exchange get a plain rename, those without O_TMPFILE a named
// temporary file. Nothing is synced to disk. The new file keeps the owner
// (where we may give it) and the permission bits of the file it replaces.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { abort(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // 0, or the errno: EINVAL when the target exists and is not a regular file.
  int open(const std::string& target);
  int write(const void* data, std::size_t size);
  // 0 once the new file stands under the target's name; otherwise the errno,
  // the temporary file is gone and an existing target is as it was.
  int commit();
  // Removes the temporary file; the target is untouched.
  void abort();
  bool isOpen() const { return fd >= 0; }
  // The file that commit() replaces (a symbolic link resolved).
  const std::string& target() const { return targetPath; }

 private:
  int fd = -1;
  std::string targetPath;
  std::string tempPath;
  // The file has no name yet (O_TMPFILE).
  bool unnamed = false;
  bool keepMode = false;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// --- The same for the program's wxString paths, with texts for the user. ---

// The one way a wxString path becomes the bytes the file functions take: the
// locale's encoding where it can hold the name, else UTF-8; the bytes that
// pathFromBytes kept as they were come back as those bytes.
std::string pathBytes(const wxString& path);
// The other way: a name from the command line or the file system, whatever
// its bytes, as a wxString that pathBytes turns back into the same bytes.
wxString pathFromBytes(const std::string& bytes);
// The name `path` for a message (shownName).
wxString shownPath(const wxString& path);

// The system's text for the error number `err` (thread-safe).
wxString errnoText(int err);

// Why `path` could not be opened, for a user: the error text, and for a
// permission refusal the fix (the group that owns the device, usermod, log in
// again). `what` names the thing, e.g. "port /dev/ttyUSB0".
wxString openFailureText(const wxString& what, const std::string& path, int err);

// The whole of a regular file (readRegularFileBytes). Anything else (a FIFO,
// a device, a directory) is refused before it is opened for reading, so
// nothing can block. False with `error` set ("Could not read PATH: it is a
// FIFO, not a regular file", ...) and `err` the errno (EFBIG past maxBytes,
// EINVAL for a file that is not regular) when the file cannot be read.
bool readRegularFile(const wxString& path, std::string& bytes, std::size_t maxBytes,
                     wxString& error, int* err = nullptr);

// True unless `path` exists and is not a regular file (a FIFO, a device, a
// directory); then `error` says what it is.
bool writableAsRegularFile(const wxString& path, wxString& error);

// A file that appears under its name only when complete: the bytes go to a
// new file beside the target, which commit() puts in its place (AtomicFile).
// Until then an existing file of that name stays as it was; destroying an
// uncommitted writer removes the temporary file.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Creates the temporary file beside `target`; false with `error` set
  // ("File could not be created TARGET: it is a directory, not a regular
  // file", "File could not be created TARGET: Permission denied", ...).
  bool open(const wxString& target, wxString& error);
  bool write(const void* data, std::size_t size, wxString& error);
  // Puts the file in place under its name; false with `error` set (the old file then stays).
  bool commit(wxString& error);
  // Removes the temporary file; the target is untouched.
  void abort();
  bool isOpen() const { return file.isOpen(); }

 private:
  AtomicFile file;
  wxString targetName;
};

// Writes `bytes` to `target` through an AtomicFileWriter.
bool writeFileAtomically(const wxString& target, const void* data, std::size_t size,
                         wxString& error);

// Creates `dir` and the folders above it as needed; false with `error` set.
bool makeDirectories(const std::string& dir, std::string& error);

#endif
