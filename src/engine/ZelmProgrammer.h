// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMPROGRAMMER_H
#define ZELMPROGRAMMER_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "JobResult.h"
#include "Link.h"
#include "PortListing.h"
#include "ReplyParser.h"
#include "StopToken.h"

class Dravik;
class JobView;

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
  // "/dev/" + the name; an absolute path is taken as it stands.
  void setComDevice(const wxString& comDeviceToSet);
  const wxString& getComDevice() const { return comDevice; }
  // Why the last setupComm failed, for the user (empty after a success).
  const wxString& openFailure() const { return lastOpenFailure; }
  int openErrno() const { return lastOpenErrno; }
  // What the last setupComm's low-latency request came to, for the user.
  const wxString& lowLatencyNote() const { return lastLowLatencyNote; }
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
  void log(const wxString& logline, bool clear);

  // Bytes this engine put on the wire and took from it, for link statistics.
  unsigned long long wireBytesSent() const { return bytesSent; }
  unsigned long long wireBytesReceived() const { return bytesReceived; }
  void resetWireCounters() { bytesSent = bytesReceived = 0; }

  // --- chip instructions (ZelmProgrammer_chip.cpp) ---
  // tClockType does not change the command: kept for the interface.
  LinkResult prog_enable(int tClockType);
  // prog_enable for a job on the detected chip: a reply other than 1 or 2 means
  // no chip took it (taken out since detection); that fails, and "r" is sent.
  LinkResult enableChip();
  LinkResult chip_erase();
  // The adapter places the bytes itself: address is kept for the interface.
  LinkResult writeflash(unsigned long data, unsigned long address);
  LinkResult detectDravik(Dravik* chip);
  LinkResult readLockBits(Dravik* chip);
  LinkResult writeLockBits(int mode, Dravik* chip);
  // The lock-bit write instruction for `mode` on the chip the record names.
  static unsigned long lockWriteWord(int mode, const Dravik& chip);

  // --- port discovery (ZelmProgrammer_ports.cpp) ---
  // Appends the port entries to `entries`; returns the listing text.
  // The listing does not depend on filter: it is kept for the interface.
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
  // Set by setInterface, read by nothing: kept for the interface.
  int interface = 0;
  wxString comDevice;
  wxString lastOpenFailure;
  wxString lastLowLatencyNote;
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
  // releaseAfterFailure's exchanges: each bounded by kReleaseReplyTimeoutMs in all.
  bool releasing = false;
  // The last exchange's command reached the link.
  bool commandWentOut = false;
  // The last exchange that got its reply, for the message of a reply that went on.
  std::string lastCommand;
  std::string lastReply;
  // endOperation found the line quiet at quietAt, and nothing was sent since.
  bool quietKnown = false;
  LinkClock::time_point quietAt{};
};

#endif
