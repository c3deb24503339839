// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: the loaded file loaded again when a build has rewritten
// it, and the checksums of the image it programs.
#include <wx/filename.h>

#include <string>

#include "FileIo.h"
#include "ImageChecksums.h"
#include "ImageFile.h"
#include "ZelmMain.h"
#include "ZelmThread.h"

bool ZelmFrame::reloadIfChanged(AfterReload next) {
  if (loadedFileName.empty() || fileStamp(loadedFileName) == loadedStamp) return false;
  log("Reloaded " + loadedFileName + ": changed on disk", false);
  afterReload = next;
  afterReloadStopped = false;
  loadPath(loadedFileName);
  // A binary image is loaded at once, as is a load that could not start its job.
  if (jobActive) return true;
  afterReload = AfterReload::Nothing;
  return false;
}

void ZelmFrame::reloadEnded() {
  const AfterReload next = afterReload;
  const bool stopped = afterReloadStopped;
  afterReload = AfterReload::Nothing;
  afterReloadStopped = false;
  if (next == AfterReload::Nothing) return;
  const wxString command = next == AfterReload::Write ? "Write" : "Verify";
  // After a failed reload the command refuses, saying why.
  if (stopped && loadFailure.empty()) {
    log(command + " canceled: stopped while " + loadedFileName + " was reloaded", false);
    setStatusLine("Canceled");
    return;
  }
  // From a fresh event: the job that reloaded has handed back everything.
  CallAfter([this, next] {
    if (next == AfterReload::Write)
      startWrite();
    else
      startVerify();
  });
}

void ZelmFrame::showImageChecksums(const wxString& image) {
  std::string bytes;
  wxString error;
  if (!readRegularFile(image, bytes, kCodeSpace, error)) {
    log("No checksums of " + image + ": " + error, false);
    return;
  }
  const ImageChecksums sums =
      imageChecksums(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const wxString sizeAndSums = wxString::Format("%zu bytes, CRC-32 %s, sum %s", sums.size,
                                                sums.crc32Text(), sums.byteSumText());
  wxString logged = "Checksums of " + image + ": " + sizeAndSums;
  if (sums.ok) logged += ", SHA-256 " + wxString(sums.sha256Text());
  log(logged, false);
  loadedFileNameText->SetToolTip(loadedFileName + "\nImage " + wxFileName(image).GetFullName() +
                                 ": " + sizeAndSums);
}
