// SPDX-License-Identifier: GPL-3.0-or-later
// HEX conversion: the load job turns an Intel HEX file into the image beside it.
#include <sys/stat.h>
#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "FileIo.h"
#include "HexReader.h"
#include "ImageFile.h"
#include "ImageName.h"
#include "JobView.h"
#include "ZelmProgrammer.h"

namespace {

// Gauge updates while parsing: enough to see it move, few enough that the GUI
// thread is not flooded.
constexpr std::size_t kProgressUpdates = 64;

}  // namespace

wxString ZelmProgrammer::readAndConvertFile(const wxString& fileName, JobView* progressBar) {
  log("********** readAndConvertFile ****************", false);
  const wxString imageName = imageNameFor(fileName);
  const std::string hexPath = pathBytes(fileName);

  // stat only: it cannot block, whatever the name is.
  struct stat hexStat;
  const bool hexStatted = stat(hexPath.c_str(), &hexStat) == 0;
  long long range = 0;
  if (hexStatted && S_ISREG(hexStat.st_mode) && hexStat.st_size > 0)
    range = std::min<long long>(hexStat.st_size - 1, INT_MAX);
  if (progressBar) progressBar->setProgressRange(static_cast<int>(range));

  log("Hex file loaded to convert", false);
  log("Hex File " + fileName, false);
  log("Bin File " + imageName, false);

  // Every way out leaves the gauge at 0 and says why in the log. Whatever
  // stops the conversion leaves every file as it was: an image from an
  // earlier load stays, and the window knows the load failed.
  const auto finish = [&](const wxString& result) {
    if (result != "OK") log(result, false);
    if (progressBar) progressBar->setProgressValue(0);
    return result;
  };

  std::string text;
  wxString readError;
  int err = 0;
  if (!readRegularFile(fileName, text, kMaxHexFileSize, readError, &err))
    return finish(err == ENOENT || err == ENOTDIR ? "File not found: " + fileName : readError);
  if (!looksLikeIntelHex(text.data(), text.size()) && !hasHexExtension(fileName))
    return finish("Not an Intel HEX file: " + fileName + " (a binary image is used as it is)");

  // A ".bin" name is its own image name: replacing that would destroy the input.
  struct stat binStat;
  if (hexStatted && stat(pathBytes(imageName).c_str(), &binStat) == 0 &&
      binStat.st_dev == hexStat.st_dev && binStat.st_ino == hexStat.st_ino)
    return finish("HEX file and image are the same file: " + fileName);

  const std::size_t step = std::max<std::size_t>(text.size() / kProgressUpdates, 1);
  std::size_t nextUpdate = step;
  const HexImage image = parseIntelHex(text.data(), text.size(), [&](std::size_t consumed) {
    if (!progressBar || consumed < nextUpdate) return;
    progressBar->setProgressValue(static_cast<int>(std::min<long long>(consumed, range)));
    nextUpdate = consumed + step;
  });
  if (!image.ok)
    return finish("HEX error in " + wxFileName(fileName).GetFullName() + " " +
                  wxString::FromUTF8(image.error));
  if (!image.sawEnd)
    log("No end-of-file record in " + wxFileName(fileName).GetFullName() +
            ": if the file was cut short, its end is missing from the image",
        false);

  // The new image goes to a file beside the old one and takes its name only
  // when complete, so a full disk never leaves half an image.
  AtomicFileWriter out;
  wxString writeError;
  if (!out.open(imageName, writeError)) {
    log("File could not be created ", false);
    return finish(writeError);
  }
  log("File opened for write: " + imageName, false);
  if (!out.write(image.bytes.data(), image.bytes.size(), writeError) || !out.commit(writeError))
    return finish(writeError);

  log(wxString::Format("ProgramSize %ld \nAdressHigh %ld ", image.programSize, image.adressHigh),
      false);
  return finish("OK");
}
