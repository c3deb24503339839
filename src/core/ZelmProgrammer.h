#ifndef ZELMPROGRAMMER_H
#define ZELMPROGRAMMER_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>

#include "Dravik.h"
#include "FileIo.h"
#include "JobView.h"

// --- Link timing. 9600 baud 8N1: ten bits on the wire per byte. ---
constexpr double kByteTimeMs = 10.0 * 1000.0 / 9600.0;
// How long the adapter may take to start and finish a reply, on top of the
// wire time of the command and of a full reply buffer. A USB-serial bridge
// adds milliseconds, not seconds, so a second means the adapter is gone.
constexpr int kReplyTimeoutMs = 1000;
// Chip erase: the adapter answers "e" only when the chip is done, which takes
// the AT89S8253 longer than the others; widened well past the datasheets.
constexpr int kEraseReplyTimeoutMs = 5000;
// "b": the adapter may read the whole flash to count the bytes in use.
constexpr int kCountReplyTimeoutMs = 5000;
// A reply holds at most 49 digits and its terminator.
constexpr std::size_t kReplyBufferSize = 50;
// A command is at most 19 bytes (the longest sent is 12).
constexpr std::size_t kCommandBufferSize = 20;

// The cancel flag shared by every engine: the stop button clears it, the byte
// loops of programming, verifying and dumping test it before each byte and set
// it again after reporting the cancel.
extern std::atomic<bool> mayRun;

// The outcome of one exchange, or of an operation made of exchanges: a value,
// or a failure text that tells the user what went wrong.
struct LinkResult {
  bool ok = true;
  unsigned long value = 0;
  wxString failure;

  static LinkResult success(unsigned long value = 0) { return LinkResult{true, value, wxString()}; }
  static LinkResult fail(const wxString& why) { return LinkResult{false, 0, why}; }
  explicit operator bool() const { return ok; }
};

// '0' to '9'; every other byte (those above 127 included) ends a reply.
bool isNumber(char ch);

// Collects one reply byte by byte: digits, then one terminator of any value.
class ReplyParser {
 public:
  enum State { Incomplete, Complete, TooLong };
  State feed(unsigned char byte);
  // The decimal value of the digits (0 for none); saturates instead of wrapping.
  unsigned long value() const;
  void reset() { length = 0; }

 private:
  char buffer[kReplyBufferSize];
  std::size_t length = 0;
};

// The listing command of port discovery: fixed, nothing in it comes from the user.
extern const char* const kPortListingCommand;
// `ls` ends in milliseconds; a command still running after this is stopped.
constexpr int kShellCommandTimeoutMs = 5000;

// The port entries of a long listing of /dev/ttyUSB*: the device name for each
// character device line ("crw..."), "None" for any other non-empty line.
wxArrayString parsePortListing(const wxString& listing);

// The binary image beside an Intel HEX file: the extension of its file name
// replaced by ".bin" ("tiny.ihx", "tiny.HEX" give "tiny.bin"); a name without
// one (a dot in a folder's name does not count, nor the leading dot of a
// hidden file such as ".hex") gets ".bin" appended.
wxString imageNameFor(const wxString& path);

// The programmer engine: the only code that talks to the adapter.
class ZelmProgrammer {
 public:
  ZelmProgrammer();
  ~ZelmProgrammer();
  ZelmProgrammer(const ZelmProgrammer&) = delete;
  ZelmProgrammer& operator=(const ZelmProgrammer&) = delete;

  // --- link (ZelmProgrammer_link.cpp) ---
  // Opens and configures comDevice; returns the descriptor or -1. The
  // descriptor this engine opened before is closed once the new one is open.
  int setupComm();
  void setComDevice(const wxString& comDeviceToSet);
  const wxString& getComDevice() const { return comDevice; }
  // Adopts a descriptor someone else opened and keeps open (the job engine).
  void setSerialDescripter(int fdToSset);
  int getSerialDescripter() const { return fd; }
  // Closes the descriptor this engine opened, if any.
  void closePort();
  void setInterface(int interfaceToSet) { interface = interfaceToSet; }
  void setRepportWindow(JobView* repportWindowToSet) { repportWindow = repportWindowToSet; }
  void setJobEnable(bool enable);

  // One exchange: writes the command as it stands, then (with `reply`) waits
  // up to timeoutMs plus wire time for digits and one terminator.
  LinkResult sendSerialCommand(const wxString& command, bool reply,
                               int timeoutMs = kReplyTimeoutMs);
  LinkResult sendSerialCommand(const char* command, bool reply, int timeoutMs = kReplyTimeoutMs);
  // "c%luc": a 32-bit serial-programming instruction; the reply's low 8 bits
  // are the chip's answer byte.
  LinkResult clock_command(unsigned long command);
  // "r", then the log line.
  LinkResult resetPort();

  void log(const wxString& logline, bool clear);

  // Bytes this engine put on the wire and took from it, for link statistics.
  unsigned long long wireBytesSent() const { return bytesSent; }
  unsigned long long wireBytesReceived() const { return bytesReceived; }
  void resetWireCounters() { bytesSent = bytesReceived = 0; }

  // --- chip instructions (ZelmProgrammer_chip.cpp) ---
  LinkResult prog_enable(int tClockType);
  LinkResult chip_erase();
  LinkResult writeflash(unsigned long data, unsigned long address);
  LinkResult detectDravik(Dravik* chip);
  LinkResult readLockBits(Dravik* chip);
  LinkResult writeLockBits(int mode, Dravik* chip);
  // The lock-bit write instruction for `mode` on the chip the record names.
  static unsigned long lockWriteWord(int mode, const Dravik& chip);

  // --- port discovery (ZelmProgrammer_ports.cpp) ---
  // Appends the port entries to `entries`; returns the listing text.
  wxString getUSBPorts(wxArrayString& entries, const wxString& filter);
  // Runs the command (split into words as a shell would, then started without
  // a shell); returns its standard output followed by its standard error. A
  // command still running after timeoutMs is killed with all it started.
  wxString doShellCommand(const wxString& command, int timeoutMs = kShellCommandTimeoutMs);

  // --- HEX conversion (ZelmProgrammer_hex.cpp) ---
  // Converts an Intel HEX file into its image beside it; "OK" or a failure text.
  wxString readAndConvertFile(const wxString& fileName, JobView* progressBar);

  // --- flash jobs (ZelmProgrammer_flash.cpp) ---
  // Largest image programFile accepts; 0 enforces none (chip not named).
  void setFlashLimit(unsigned bytes) { flashLimit = bytes; }
  // Each returns the text for the status line: "OK", "Verify OK", "Canceled",
  // "File not found", a verify error or the failure that stopped the job.
  wxString programFile(const wxString& fileName, JobView* progressBar);
  wxString verifyFlash(const wxString& fileName, JobView* progressBar);
  wxString dumpFlash(const wxString& fileName, JobView* progressBar);

 private:
  LinkResult exchange(const char* bytes, std::size_t length, bool reply, int timeoutMs);
  // Drops bytes waiting on the port: a late reply to an exchange that failed
  // must not answer the next operation's first command.
  void discardStaleInput();

  int fd = -1;
  bool ownsFd = false;
  int interface = 0;
  wxString comDevice;
  JobView* repportWindow = nullptr;
  unsigned flashLimit = 0;
  unsigned long long bytesSent = 0;
  unsigned long long bytesReceived = 0;
};

#endif
