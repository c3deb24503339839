// SPDX-License-Identifier: GPL-3.0-or-later
// Verify of a HEX image with gaps: the record bytes only.
#include "RecordVerify.h"

#include "ImageFill.h"

JobResult verifyImageData(ZelmProgrammer& engine, const ImageData& image, JobView* view) {
  if (image.compareOnly.empty()) return engine.verifyImage(image.bytes, view);
  JobResult read = engine.readFlash(static_cast<long>(image.bytes.size()), view);
  if (!read) return read;
  FilledImage filled;
  filled.bytes = image.bytes;
  filled.fromRecord = image.compareOnly;
  const ImageComparison compared = compareRecordBytes(filled, read.bytes.data(), read.bytes.size());
  JobResult result;
  if (!compared.match) {
    result.kind = JobResult::Mismatch;
    result.text = wxString::FromUTF8(compared.error.c_str());
    result.address = compared.address;
    result.fileByte = compared.expected;
    result.flashByte = compared.found;
    engine.log(result.text, false);
    return result;
  }
  result.text = wxString::FromUTF8(compared.summary().c_str());
  engine.log(result.text, false);
  return result;
}
