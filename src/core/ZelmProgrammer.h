// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROGRAMMER_H
#define ZELMPROGRAMMER_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Dravik.h"
#include "FileIo.h"
#include "JobView.h"
#include "Link.h"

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
// The closing commands sent once more after a failed exchange: an adapter
// that still listens answers at once, and one that does not must not hold
// the end of the run for long.
constexpr int kReleaseReplyTimeoutMs = 200;
// A reply holds at most 49 digits and its terminator.
constexpr std::size_t kReplyBufferSize = 50;
// A command is at most 19 bytes (the longest sent is 12).
constexpr std::size_t kCommandBufferSize = 20;

// A job's stop token: the stop button (or a signal) requests the stop, the
// byte loops of programming, verifying and dumping test it before each byte,
// and the job re-arms it when it ends. Every engine has its own; the window's
// two engines share one, so that its stop button reaches its job.
class StopToken {
 public:
  void request() { mayRun.store(false); }
  bool requested() const { return !mayRun.load(); }
  void rearm() { mayRun.store(true); }
  // setJobEnable's flag: true while no stop is requested.
  void set(bool enable) { mayRun.store(enable); }
  bool enabled() const { return mayRun.load(); }

 private:
  std::atomic<bool> mayRun{true};
};

// The outcome of one exchange, or of an operation made of exchanges: a value,
// or a failure text that tells the user what went wrong.
struct LinkResult {
  bool ok = true;
  unsigned long value = 0;
  wxString failure;
  // The adapter answered, but no chip took "p" (taken out since detection).
  bool noChip = false;

  static LinkResult success(unsigned long value = 0) { return LinkResult{true, value, wxString()}; }
  static LinkResult fail(const wxString& why) { return LinkResult{false, 0, why}; }
  explicit operator bool() const { return ok; }
};

// The outcome of a flash job, with the text for the status line ("OK",
// "Verify OK", "Canceled" or what stopped it) and what a caller needs to
// tell the kinds of failure apart.
struct JobResult {
  enum Kind {
    Ok,
    Canceled,
    Adapter,   // an exchange failed: no reply, hang-up, garbage
    Mismatch,  // verify found a difference
    File,      // the image or the dump file
    TooLarge,  // the image does not fit the chip
    NoChip,    // no chip answered "p": taken out since detection
  };
  Kind kind = Ok;
  wxString text;
  // Mismatch: where, and the two bytes.
  unsigned long address = 0;
  int fileByte = -1;
  int flashByte = -1;
  // readFlash: the bytes read (also those read before a stop).
  std::vector<unsigned char> bytes;

  explicit operator bool() const { return kind == Ok; }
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
  // Digits before the terminator, once Complete.
  std::size_t digits() const { return length > 0 ? length - 1 : 0; }
  // The byte that ended the reply, once Complete.
  unsigned char terminator() const { return static_cast<unsigned char>(buffer[length - 1]); }
  // The reply as received, for messages.
  std::string text() const { return std::string(buffer, length); }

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

// How long the line must stay quiet before an operation's first command (and
// after a failed exchange), so that a late reply or a stray byte cannot answer
// the next command: a few byte times, widened for a USB bridge that holds
// bytes for its latency timer.
constexpr int kDrainQuietMs = 20;
// After an exchange that got no reply in time, a reply may still be on its
// way: the line must stay quiet longer before the next command.
constexpr int kDrainAfterTimeoutMs = 150;
// An adapter that never stops talking is not drained for longer than this.
constexpr int kDrainMaxMs = 500;

// The programmer engine: the only code that talks to the adapter. One per
// adapter: it owns its link, its stop token and its log file.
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
  // "/dev/" + the name; a name that already begins with "/dev/" is taken as it stands.
  void setComDevice(const wxString& comDeviceToSet);
  const wxString& getComDevice() const { return comDevice; }
  // Why the last setupComm failed, for the user (empty after a success).
  const wxString& openFailure() const { return lastOpenFailure; }
  int openErrno() const { return lastOpenErrno; }
  // Adopts a descriptor someone else opened and keeps open (the job engine).
  void setSerialDescripter(int fdToSset);
  int getSerialDescripter() const;
  // Takes a link opened elsewhere (a simulated adapter, a port the caller
  // opened). Detection then works on it as it is instead of opening the port anew.
  void setLink(std::shared_ptr<Link> linkToUse);
  const std::shared_ptr<Link>& getLink() const { return link; }
  // Closes the link this engine opened or was given, if any.
  void closePort();
  void setInterface(int interfaceToSet) { interface = interfaceToSet; }
  void setRepportWindow(JobView* repportWindowToSet) { repportWindow = repportWindowToSet; }

  // The stop token of this engine's jobs; setJobEnable(false) requests the stop.
  void setJobEnable(bool enable) { stop->set(enable); }
  const std::shared_ptr<StopToken>& stopToken() const { return stop; }
  void setStopToken(std::shared_ptr<StopToken> token) { stop = std::move(token); }

  // One exchange: writes the command as it stands, then (with `reply`) waits
  // up to timeoutMs plus wire time for digits and one terminator.
  LinkResult sendSerialCommand(const wxString& command, bool reply,
                               int timeoutMs = kReplyTimeoutMs);
  LinkResult sendSerialCommand(const char* command, bool reply, int timeoutMs = kReplyTimeoutMs);
  // "c%luc": a 32-bit serial-programming instruction; the reply's low 8 bits
  // are the chip's answer byte.
  LinkResult clock_command(unsigned long command);
  // "r", then the log line; then endOperation.
  LinkResult resetPort();
  // Starts an operation: drains the line until it is quiet and forgets the
  // terminator the last operation's replies ended in.
  void beginOperation();
  // Ends an operation after its last reply: the line must stay quiet for
  // kDrainQuietMs (a CR LF adapter's line feed aside). A byte more is a reply
  // that went on, or the replies shifted by one too many: that fails.
  // resetPort does it after "r".
  LinkResult endOperation();

  // The log this engine writes to: "log.txt" unless told otherwise; empty for none.
  void setLogFile(const wxString& path) { logFile = path; }
  const wxString& getLogFile() const { return logFile; }
  void log(const wxString& logline, bool clear);

  // Bytes this engine put on the wire and took from it, for link statistics.
  unsigned long long wireBytesSent() const { return bytesSent; }
  unsigned long long wireBytesReceived() const { return bytesReceived; }
  void resetWireCounters() { bytesSent = bytesReceived = 0; }

  // --- chip instructions (ZelmProgrammer_chip.cpp) ---
  LinkResult prog_enable(int tClockType);
  // prog_enable for a job on the detected chip: a reply other than 1 or 2 means
  // no chip took it (taken out since detection); that fails, and "r" is sent.
  LinkResult enableChip();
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
  // Erase, then "p", "w", one "d" per byte, "w", "r". Refused before the
  // erase when the image is too large or a stop is already requested.
  JobResult programImage(const std::vector<unsigned char>& image, JobView* progressBar);
  // "p", "w", one "g" per byte, "r"; stops at the first difference.
  JobResult verifyImage(const std::vector<unsigned char>& image, JobView* progressBar);
  // count < 0: the dump, "p", "b" (the adapter's used count), then a "g" per
  // byte and "r". count >= 0: "p", "w", then `count` "g"s and "r". A used
  // count above chipSize (above the 8051's code space for 0) is refused.
  JobResult readFlash(long count, JobView* progressBar, unsigned chipSize = 0);
  // After a failed exchange the chip may still be in programming mode: the
  // closing "w" (of a write run left open) and "r" that the job did not get
  // to send go out once, each within kReleaseReplyTimeoutMs. Nothing goes to
  // an adapter that hung up. The window's jobs do not call it.
  void releaseAfterFailure();

  // The window's jobs on files. Each returns the text for the status line:
  // "OK", "Verify OK", "Canceled", "File not found", a verify error or the
  // failure that stopped the job.
  wxString programFile(const wxString& fileName, JobView* progressBar);
  wxString verifyFlash(const wxString& fileName, JobView* progressBar);
  // The dump goes to a file beside `fileName` and takes its name at the end
  // (or at a stop, with what was read); a failed dump leaves the file as it was.
  wxString dumpFlash(const wxString& fileName, JobView* progressBar);

 private:
  LinkResult exchange(const char* bytes, std::size_t length, bool reply, int timeoutMs);
  LinkResult failed(const wxString& why, int quietMs = kDrainQuietMs);
  // Opens the port anew for detection and lock reading, as the window expects;
  // a link handed over with setLink is used as it stands.
  bool reopenForDetection();

  std::shared_ptr<Link> link;
  // The link came from this engine's own setupComm (and may be opened anew).
  bool openedHere = false;
  int interface = 0;
  wxString comDevice;
  wxString lastOpenFailure;
  int lastOpenErrno = 0;
  wxString logFile;
  std::shared_ptr<StopToken> stop;
  JobView* repportWindow = nullptr;
  unsigned flashLimit = 0;
  unsigned long long bytesSent = 0;
  unsigned long long bytesReceived = 0;
  // Reply rules within one operation: the terminator of its first reply, and
  // whether the last reply ended in a CR (whose LF may start the next reply).
  int learnedTerminator = -1;
  bool lastEndedInCr = false;
  // What releaseAfterFailure still has to send: "r" once "p" went out and
  // no "r" since; the closing "w" once programming's opening "w" went out.
  bool programmingMode = false;
  bool writeRunOpen = false;
  // The last exchange that got its reply, for the message of a reply that went on.
  std::string lastCommand;
  std::string lastReply;
  // endOperation found the line quiet at quietAt, and nothing was sent since.
  bool quietKnown = false;
  LinkClock::time_point quietAt{};
};

#endif
