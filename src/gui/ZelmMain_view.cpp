// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: the file and log viewers.
#include <cerrno>
#include <string>

#include "ActivityLog.h"
#include "FileIo.h"
#include "FileListing.h"
#include "ViewerDialog.h"
#include "ZelmMain.h"

void ZelmFrame::showFile(const wxString& fileName) {
  // Only a regular file: a FIFO or a device would hold the window in open() or read().
  std::string bytes;
  wxString error;
  int err = 0;
  if (!readRegularFile(fileName, bytes, kMaxTextFileSize, error, &err)) {
    const wxString why = err == ENOENT ? "File not found: " + fileName : error;
    log(why, false);
    setStatusLine("Status   : " + why);
    return;
  }
  showViewer(this, hexListing(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void ZelmFrame::OnMenuShowLoadedFile(wxCommandEvent&) { showFile(loadedFileName); }

void ZelmFrame::OnMenuShowLogFile(wxCommandEvent&) {
  std::string bytes;
  wxString error;
  int err = 0;
  if (!readRegularFile(kLogFileName, bytes, kMaxTextFileSize, error, &err)) {
    log(err == ENOENT ? wxString("File not found: log.txt ") : error, false);
    return;
  }
  // The log is ISO-8859-1: each byte is the character it stands for.
  showViewer(this, fromLatin1(bytes));
}
