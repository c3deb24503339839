// SPDX-License-Identifier: GPL-3.0-or-later
// zelm-adapter-sim: a programmer adapter with a chip behind a pseudo-terminal,
// for trying the program without hardware. Prints "pts/N /dev/pts/N" on one
// line of stdout, then answers until SIGINT or SIGTERM. SIGUSR1 takes the
// board away and SIGUSR2 places a new one, as an operator at a fixture does.
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "HexReader.h"
#include "StandardDescriptors.h"

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using zelmsim::Terminator;

namespace {

const char kUsage[] =
    "usage: zelm-adapter-sim [--chip 89S51|89S52|89S8253|none] [--load FILE]\n"
    "                        [--paced] [--terminator cr|lf|crlf] [--lock N]\n"
    "  --chip        the chip behind the adapter (default 89S52)\n"
    "  --load FILE   flash contents from address 0: a binary image, or Intel HEX if\n"
    "                the name ends in .hex\n"
    "  --paced       answer at the speed of a 9600 baud line\n"
    "  --terminator  the byte(s) after every reply (default cr)\n"
    "  --lock N      programmed lock bits: 1 = LB1, 3 = LB1+LB2, 7 = all three\n"
    "Signals while it runs:\n"
    "  SIGUSR1       take the board away (the adapter then answers as with no chip)\n"
    "  SIGUSR2       place a new board (blank flash, no lock bits)\n"
    "  SIGINT, SIGTERM  stop (the port hangs up)\n";

bool endsWithHex(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return tail == ".hex";
}

// The flash contents a file describes; false with a message on stderr.
bool loadImage(const std::string& name, std::vector<uint8_t>& image) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zelm-adapter-sim: cannot read %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!endsWithHex(name)) {
    image.assign(content.begin(), content.end());
    return true;
  }
  const HexImage hex = parseIntelHex(content.data(), content.size());
  if (!hex.ok) {
    std::fprintf(stderr, "zelm-adapter-sim: %s: %s\n", name.c_str(), hex.error.c_str());
    return false;
  }
  image.assign(hex.bytes.begin(), hex.bytes.end());
  return true;
}

bool parseTerminator(const std::string& s, Terminator& t) {
  if (s == "cr")
    t = Terminator::CR;
  else if (s == "lf")
    t = Terminator::LF;
  else if (s == "crlf")
    t = Terminator::CRLF;
  else
    return false;
  return true;
}

int usageError(const char* what, const char* value) {
  std::fprintf(stderr, "zelm-adapter-sim: %s%s%s\n%s", what, value ? " " : "", value ? value : "",
               kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) return 1;
  ChipKind kind = ChipKind::AT89S52;
  std::string load;
  bool paced = false;
  Terminator terminator = Terminator::CR;
  long lock = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool takesValue =
        opt == "--chip" || opt == "--load" || opt == "--terminator" || opt == "--lock";
    if (takesValue && i + 1 >= argc) return usageError("missing value after", argv[i]);
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (opt == "--paced") {
      paced = true;
    } else if (opt == "--chip") {
      if (!zelmsim::parseChipKind(argv[++i], kind)) return usageError("unknown chip", argv[i]);
    } else if (opt == "--load") {
      load = argv[++i];
    } else if (opt == "--terminator") {
      if (!parseTerminator(argv[++i], terminator)) return usageError("unknown terminator", argv[i]);
    } else if (opt == "--lock") {
      char* end = nullptr;
      lock = std::strtol(argv[++i], &end, 0);
      if (*end != '\0' || lock < 0 || lock > 7)
        return usageError("lock bits must be 0 to 7, not", argv[i]);
    } else {
      return usageError("unknown option", argv[i]);
    }
  }

  AdapterSim sim(kind);
  if (!load.empty()) {
    std::vector<uint8_t> image;
    if (!loadImage(load, image)) return 1;
    const std::size_t size = zelmsim::flashSizeOf(kind);
    if (image.size() > size)
      std::fprintf(stderr, "zelm-adapter-sim: %s has %zu bytes, only the first %zu fit the %s\n",
                   load.c_str(), image.size(), size, zelmsim::chipKindName(kind));
    sim.setFlash(image);
  }
  sim.setProgrammedLockBits(static_cast<uint8_t>(lock));
  sim.setPaced(paced);
  sim.setTerminator(terminator);

  // Blocked before the adapter's thread starts, so only sigwait sees them.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  if (!sim.start()) {
    std::fprintf(stderr, "zelm-adapter-sim: could not open a pseudo-terminal: %s\n",
                 std::strerror(errno));
    return 1;
  }
  std::printf("%s %s\n", sim.portName().c_str(), sim.slavePath().c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "Simulated adapter with an %s%s is ready: type %s into the port box and press "
               "Enter. Ctrl+C stops it.\n",
               kind == ChipKind::None ? "empty socket" : "AT",
               kind == ChipKind::None ? "" : zelmsim::chipKindName(kind), sim.portName().c_str());

  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      sim.removeChip();
      std::fputs("zelm-adapter-sim: board taken away\n", stderr);
    } else if (sig == SIGUSR2) {
      sim.placeNewChip();
      std::fputs("zelm-adapter-sim: new board placed\n", stderr);
    } else {
      break;
    }
  }
  sim.stop();
  return 0;
}
