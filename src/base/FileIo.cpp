// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileIo.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/strconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Bytes that are no UTF-8 ride in a wxString as private-use characters,
// U+100000 plus the byte: no file name of ours holds those otherwise.
constexpr wxUniChar::value_type kKeptByteFirst = 0x100000;
constexpr wxUniChar::value_type kKeptByteLast = 0x1000FF;

const wxMBConvUTF8& keptBytesConv() {
  static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  return conv;
}

bool holdsKeptBytes(const wxString& path) {
  for (wxString::const_iterator it = path.begin(); it != path.end(); ++it) {
    const wxUniChar::value_type code = (*it).GetValue();
    if (code >= kKeptByteFirst && code <= kKeptByteLast) return true;
  }
  return false;
}

}  // namespace

std::string pathBytes(const wxString& path) {
  if (holdsKeptBytes(path)) {
    const wxCharBuffer bytes = path.mb_str(keptBytesConv());
    if (bytes.data()) return std::string(bytes.data(), bytes.length());
  }
  const wxCharBuffer bytes = path.fn_str();
  if (bytes.data()) return std::string(bytes.data(), bytes.length());
  return std::string(path.utf8_str());
}

wxString pathFromBytes(const std::string& bytes) {
  if (bytes.empty()) return wxString();
  // The file-name encoding when it gives the bytes back as they were (the
  // window's does, for any name); otherwise UTF-8 with the odd bytes kept.
  const wxString named(bytes.data(), *wxConvFileName, bytes.size());
  if (!named.empty() && pathBytes(named) == bytes) return named;
  return wxString(bytes.data(), keptBytesConv(), bytes.size());
}

wxString shownPath(const wxString& path) { return wxString::FromUTF8(shownName(pathBytes(path))); }

wxString errnoText(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  return wxString::FromUTF8(strerror_r(err, buffer, sizeof buffer));
}

namespace {

// The name of the group that owns `path` (its number when it has no name);
// empty when the path cannot be looked at.
wxString owningGroup(const std::string& path, gid_t& gid) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return wxString();
  gid = st.st_gid;
  group entry;
  group* found = nullptr;
  std::vector<char> buffer(4096);
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return wxString::Format("%u", static_cast<unsigned>(st.st_gid));
  return wxString::FromUTF8(found->gr_name);
}

}  // namespace

wxString openFailureText(const wxString& what, const std::string& path, int err) {
  wxString text = "Could not open " + what + ": " + errnoText(err);
  if (err != EACCES && err != EPERM) return text;
  gid_t gid = 0;
  const wxString groupName = owningGroup(path, gid);
  if (groupName.empty()) return text + ". Only members of the group that owns it may use it";
  // Nobody should join root's group for a port: the port needs a group of its own.
  if (gid == 0)
    return text + ". It belongs to the group " + groupName +
           ": only root may use it until a udev rule gives it a group (the package's rule "
           "gives adapters the group dialout)";
  return text + ". Only members of the group " + groupName +
         " may use it: run \"sudo usermod -aG " + groupName + " $USER\", then log out and in again";
}

bool readRegularFile(const wxString& path, std::string& bytes, std::size_t maxBytes,
                     wxString& error, int* errOut) {
  FileReadInfo info;
  const int err = readRegularFileBytes(pathBytes(path), bytes, maxBytes, &info);
  if (errOut) *errOut = err;
  if (err == 0) return true;
  const wxString shown = shownPath(path);
  if (err == EINVAL)
    error =
        "Could not read " + shown + ": it is " + fileKindText(info.mode) + ", not a regular file";
  else if (err == EFBIG)
    error = wxString::Format("Could not read %s: %llu bytes, more than the %zu taken", shown,
                             info.size, maxBytes);
  else
    error = "Could not read " + shown + ": " + errnoText(err);
  return false;
}

bool writableAsRegularFile(const wxString& path, wxString& error) {
  struct stat st;
  if (stat(pathBytes(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  error = shownPath(path) + " is " + fileKindText(st.st_mode) + ", not a regular file";
  return false;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

bool AtomicFileWriter::open(const wxString& target, wxString& error) {
  targetName = shownPath(target);
  const int err = file.open(pathBytes(target));
  if (err == 0) return true;
  struct stat st;
  const std::string& at = file.target();
  const std::size_t slash = at.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : at.substr(0, slash);
  if (err == EINVAL && stat(at.c_str(), &st) == 0)
    error = "File could not be created " + targetName + ": it is " + fileKindText(st.st_mode) +
            ", not a regular file";
  else if (err == ELOOP)
    error = "File could not be created " + targetName +
            ": it is a symbolic link that leads round in a loop";
  else if (err == EACCES || err == EPERM || err == EROFS)
    // The file is made beside its target and takes its name at the end: it
    // is the folder that must be writable.
    error = "File could not be created " + targetName + ": its folder " +
            shownPath(pathFromBytes(folder)) + " cannot be written: " + errnoText(err);
  else
    error = "File could not be created " + targetName + ": " + errnoText(err);
  return false;
}

bool AtomicFileWriter::write(const void* data, std::size_t size, wxString& error) {
  const int err = file.write(data, size);
  if (err == 0) return true;
  error = "Could not write " + targetName + ": " +
          (err == EBADF ? wxString("not open") : errnoText(err));
  return false;
}

bool AtomicFileWriter::commit(wxString& error) {
  const bool wasOpen = file.isOpen();
  const int err = file.commit();
  if (err == 0) return true;
  error = wasOpen ? "Could not write " + targetName + ": " + errnoText(err)
                  : "Could not write " + targetName + ": not open";
  return false;
}

void AtomicFileWriter::abort() { file.abort(); }

bool writeFileAtomically(const wxString& target, const void* data, std::size_t size,
                         wxString& error) {
  AtomicFileWriter writer;
  return writer.open(target, error) && writer.write(data, size, error) && writer.commit(error);
}

bool makeDirectories(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "empty folder name";
    return false;
  }
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t slash = dir.find('/', at + 1);
    path = dir.substr(0, slash);
    at = slash;
    if (path.empty() || path == "/") continue;
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) continue;
    error = "cannot create " + shownName(path) + ": " + std::string(errnoText(errno).utf8_str());
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = shownName(dir) + " is not a folder";
    return false;
  }
  return true;
}
