// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any byte string as a file the user loads. The input is
// written to a file in a temporary folder, beside (or not) an older image of
// the name the load would write, and goes through the whole load: the load
// job's conversion (readAndConvertFile) and the command line's loadImage.
// A load either succeeds with the image parseIntelHex reads, or fails and
// leaves every file as it was: no image appears, an older one keeps its
// bytes, no temporary file stays behind. The input's size picks the file
// name and whether an older image is there, so the bytes stay the file.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FileIo.h"
#include "HexReader.h"
#include "ImageFile.h"
#include "JobView.h"
#include "ZelmProgrammer.h"

namespace {

[[noreturn]] void fault(const char* what, const wxString& detail = wxString()) {
  std::fprintf(stderr, "fuzz_load: %s %s\n", what, static_cast<const char*>(detail.utf8_str()));
  std::abort();
}

// A gauge that checks what the conversion does with it.
class CheckingView : public JobView {
 public:
  void setProgressRange(int r) override {
    if (r < 0) fault("negative gauge range");
    range = r;
  }
  void setProgressValue(int v) override {
    if (v < 0 || v > range) fault("gauge value outside its range");
    last = v;
  }
  void clearRepport() override { fault("the load wrote to the report area"); }
  void appendRepport(const wxString&) override { fault("the load wrote to the report area"); }
  void setStatus(const wxString&) override { fault("the load set the status line itself"); }
  void jobEnded() override {}
  int last = 0;

 private:
  int range = 0;
};

struct Folder {
  std::string path;
  Folder() {
    // A real disk by default (/tmp), so that the image's replacement runs as
    // on the user's; TMPDIR=/dev/shm runs twice as many inputs.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelm-fuzz-load-XXXXXX";
    if (!mkdtemp(&pattern[0])) fault("no temporary folder");
    path = pattern;
  }
  ~Folder() {
    for (const std::string& name : entries()) unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "log.txt") names.push_back(name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

bool writeAll(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

std::string readAll(const std::string& path, bool& exists) {
  std::string bytes;
  exists = readRegularFileBytes(path, bytes, kMaxHexFileSize) == 0;
  return bytes;
}

const char* const kNames[] = {"in.hex", "in.ihx", "in", "in.txt"};
const std::string kStale = std::string("STALE\0\xFF", 7);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  static ZelmProgrammer engine;
  // The load's log lines go to the folder too, a fresh log for each input.
  static const bool logHere = (engine.setLogFile(folder.path + "/log.txt"), true);
  (void)logHere;

  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string name = kNames[size % 4];
  const std::string path = folder.path + "/" + name;
  const std::string image = folder.path + "/in.bin";
  const bool stale = (size / 4) % 2 == 0;
  if (!writeAll(path, content)) fault("cannot write the input");
  if (stale && !writeAll(image, kStale)) fault("cannot write the older image");
  const std::vector<std::string> before = folder.entries();

  const bool isHex = looksLikeIntelHex(content.data(), content.size()) ||
                     hasHexExtension(wxString::FromUTF8(name));
  if (fileLooksLikeIntelHex(wxString::FromUTF8(path)) != isHex &&
      content.size() <= 4096)  // only the start is looked at
    fault("fileLooksLikeIntelHex disagrees with the content and the name");
  const HexImage parsed = parseIntelHex(content.data(), content.size());

  // The load job.
  CheckingView view;
  const wxString result = engine.readAndConvertFile(wxString::FromUTF8(path), &view);
  if (view.last != 0) fault("the gauge did not end at 0");
  bool imageExists = false;
  const std::string written = readAll(image, imageExists);
  const std::vector<std::string> after = folder.entries();
  if (result == "OK") {
    if (!isHex || !parsed.ok) fault("a load that should fail ended OK");
    if (!imageExists || written != std::string(parsed.bytes.begin(), parsed.bytes.end()))
      fault("the image differs from parseIntelHex's bytes");
    std::vector<std::string> expected = before;
    if (!stale) expected.push_back("in.bin");
    std::sort(expected.begin(), expected.end());
    if (after != expected) fault("files other than the image appeared");
  } else {
    if (isHex && parsed.ok) fault("a good HEX file failed to load:", result);
    if (isHex && !result.StartsWith("HEX error in " + wxString::FromUTF8(name) + " line "))
      fault("a HEX failure names no line:", result);
    if (after != before) fault("a failed load changed the folder:", result);
    if (stale != imageExists || (stale && written != kStale))
      fault("a failed load changed the older image:", result);
  }

  // The command line's load, in memory: it writes nothing.
  for (ImageFormat format : {ImageFormat::Auto, ImageFormat::Hex, ImageFormat::Bin}) {
    const std::vector<std::string> listed = folder.entries();
    const LoadedImage loaded = loadImage(wxString::FromUTF8(path), format);
    if (folder.entries() != listed) fault("loadImage wrote a file");
    const bool asHex = format == ImageFormat::Hex || (format == ImageFormat::Auto && isHex);
    if (loaded.wasHex != asHex) fault("loadImage took the wrong format");
    const std::vector<unsigned char> expected =
        asHex ? parsed.bytes : std::vector<unsigned char>(content.begin(), content.end());
    const bool fits = expected.size() <= kCodeSpace;
    if (asHex && !parsed.ok) {
      if (loaded.status != LoadedImage::BadHex) fault("bad HEX not reported as such");
    } else if (!fits) {
      if (loaded.status != LoadedImage::TooLarge) fault("an image too large was taken");
    } else if (!loaded || loaded.bytes != expected) {
      fault("loadImage's bytes differ:", loaded.error);
    }
    if (!loaded && loaded.error.empty()) fault("a failed loadImage says nothing");
  }

  unlink(path.c_str());
  unlink(image.c_str());
  unlink((folder.path + "/log.txt").c_str());
  return 0;
}
