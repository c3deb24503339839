// SPDX-License-Identifier: GPL-3.0-or-later
// zelm-adapter-sim: a programmer adapter with a chip behind a pseudo-terminal,
// for trying the program without hardware. Prints "pts/N /dev/pts/N" on one
// line of stdout, then answers until SIGINT or SIGTERM, or until a hang-up
// fault closes the port. SIGUSR1 takes the board away and SIGUSR2 places a
// new one, as an operator at a fixture does.
#include <pthread.h>
#include <signal.h>
#include <wx/init.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AdapterSim.h"
#include "FileIo.h"
#include "ImageFile.h"
#include "SimFaults.h"
#include "StandardDescriptors.h"

using zelmsim::AdapterSim;
using zelmsim::ChipKind;
using zelmsim::Terminator;

namespace {

// The chip behind the adapter when --chip names none.
constexpr ChipKind kDefaultChip = ChipKind::AT89S52;

// --chip's choices: the chips the simulator models (its own table), and none.
std::string chipChoices() {
  std::string text;
  for (const zelmsim::SimulatedChip& chip : zelmsim::simulatedChips())
    text += std::string(chip.name) + "|";
  return text + "none";
}

std::string usage() {
  return "usage: zelm-adapter-sim [--chip " + chipChoices() +
         "] [--load FILE]\n"
         "                        [--format hex|bin] [--paced] [--terminator cr|lf|crlf]\n"
         "                        [--lock N] [--fault KIND-after N]...\n"
         "  --chip        the chip behind the adapter (default " +
         zelmsim::chipKindName(kDefaultChip) +
         ")\n"
         "  --load FILE   flash contents from address 0: Intel HEX (known by its content or\n"
         "                a .hex, .ihx or .ihex name), else a binary image\n"
         "  --format      read --load as hex or bin, whatever it looks like\n"
         "  --paced       answer at the speed of a 9600 baud line\n"
         "  --terminator  the byte(s) after every reply (default cr)\n"
         "  --lock N      programmed lock bits: 1 = LB1, 3 = LB1+LB2, 7 = all three\n"
         "  --fault KIND-after N\n"
         "                a fault that strikes once N commands have been answered\n"
         "                (may be given more than once):\n" +
         zelmsim::simFaultHelp(std::string(16, ' '), 15) +
         "  --version     print the version and exit\n"
         "Signals while it runs:\n"
         "  SIGUSR1       take the board away (the adapter then answers as with no chip)\n"
         "  SIGUSR2       place a new board (blank flash, no lock bits)\n"
         "  SIGINT, SIGTERM  stop (the port hangs up)\n";
}

// The flash contents a file describes, read as the programs read it; false
// with a message on stderr.
bool loadFlashImage(const std::string& name, ImageFormat format, std::vector<uint8_t>& image) {
  // The name's bytes as they stand: a name that is not UTF-8 is still a name.
  const LoadedImage loaded = loadImage(pathFromBytes(name), format);
  if (!loaded) {
    std::fprintf(stderr, "zelm-adapter-sim: %s\n", loaded.error.utf8_str().data());
    return false;
  }
  if (!loaded.warning.empty())
    std::fprintf(stderr, "zelm-adapter-sim: warning: %s\n", loaded.warning.utf8_str().data());
  image.assign(loaded.bytes.begin(), loaded.bytes.end());
  return true;
}

bool parseFormat(const std::string& s, ImageFormat& format) {
  if (s == "hex")
    format = ImageFormat::Hex;
  else if (s == "bin")
    format = ImageFormat::Bin;
  else
    return false;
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
               usage().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!keepStandardDescriptorsOpen()) return 1;
  ChipKind kind = kDefaultChip;
  std::string load;
  bool paced = false;
  Terminator terminator = Terminator::CR;
  long lock = 0;
  ImageFormat format = ImageFormat::Auto;
  std::vector<zelmsim::ArmedFault> faults;

  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool takesValue = opt == "--chip" || opt == "--load" || opt == "--terminator" ||
                            opt == "--lock" || opt == "--format";
    if (takesValue && i + 1 >= argc) return usageError("missing value after", argv[i]);
    if (opt == "--help" || opt == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (opt == "--version") {
      std::fputs("zelm-adapter-sim " ZELM_VERSION "\n", stdout);
      return 0;
    } else if (opt == "--fault") {
      if (i + 2 >= argc)
        return usageError("--fault takes a kind and a count, as in", "mute-after 40");
      zelmsim::ArmedFault fault;
      fault.fault = zelmsim::simFaultNamed(argv[++i]);
      if (!fault.fault) return usageError("unknown fault", argv[i]);
      if (!zelmsim::parseFaultCount(argv[++i], fault.after))
        return usageError("the count of commands must be a whole number from 0, not", argv[i]);
      faults.push_back(fault);
    } else if (opt == "--format") {
      if (!parseFormat(argv[++i], format)) return usageError("unknown format", argv[i]);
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

  wxInitializer initializer;
  if (!initializer.IsOk()) {
    std::fputs("zelm-adapter-sim: wxWidgets could not be initialised\n", stderr);
    return 1;
  }

  AdapterSim sim(kind);
  // Nobody reads the record of this program: it would only grow.
  sim.setRecordLimit(0);
  if (!load.empty()) {
    std::vector<uint8_t> image;
    if (!loadFlashImage(load, format, image)) return 1;
    const std::size_t size = zelmsim::flashSizeOf(kind);
    if (image.size() > size)
      std::fprintf(stderr, "zelm-adapter-sim: %s has %zu bytes, only the first %zu fit the %s\n",
                   shownName(load).c_str(), image.size(), size, zelmsim::chipKindName(kind));
    sim.setFlash(image);
  }
  sim.setProgrammedLockBits(static_cast<uint8_t>(lock));
  sim.setPaced(paced);
  sim.setTerminator(terminator);
  for (const zelmsim::ArmedFault& fault : faults) fault.fault->arm(sim, fault.after);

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

  // Now and then awake, to end with the port that a hang-up fault closed.
  const timespec tick = {0, 100L * 1000 * 1000};
  for (;;) {
    const int sig = sigtimedwait(&handled, nullptr, &tick);
    if (sig < 0) {
      if (sim.hungUp()) {
        std::fprintf(stderr, "zelm-adapter-sim: hung up after %zu commands\n",
                     sim.commandCount() - 1);
        return 0;
      }
      continue;
    }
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
