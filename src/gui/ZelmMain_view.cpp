// The main window: the file and log viewers.
#include <cstdio>
#include <string>

#include "ActivityLog.h"
#include "FileListing.h"
#include "ViewerDialog.h"
#include "ZelmMain.h"

namespace {

// The whole file, or false if it cannot be opened.
bool readWholeFile(const wxString& path, std::string& bytes) {
  FILE* file = std::fopen(path.utf8_str(), "rb");
  if (!file) return false;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

void ZelmFrame::showFile(wxString fileName) {
  std::string bytes;
  if (!readWholeFile(fileName, bytes)) {
    log("File not found: " + fileName, false);
    return;
  }
  showViewer(this, hexListing(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void ZelmFrame::OnMenuShowLoadedFile(wxCommandEvent&) { showFile(loadedFileName); }

void ZelmFrame::OnMenuShowLogFile(wxCommandEvent&) {
  std::string bytes;
  if (!readWholeFile(kLogFileName, bytes)) {
    log("File not found: log.txt ", false);
    return;
  }
  // The log is ISO-8859-1: each byte is the character it stands for.
  showViewer(this, fromLatin1(bytes));
}
