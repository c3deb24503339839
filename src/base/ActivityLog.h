// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACTIVITYLOG_H
#define ACTIVITYLOG_H

#include <sys/types.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <string>

// The activity log "log.txt" in the working directory: one time-stamped entry
// per line, ISO-8859-1, every line ended by CR LF. The writers of one log go
// one at a time, so no entry is lost; each log file has its own lock, so the
// writers of different logs (one per board) never wait for each other.
void writeLogEntry(const wxString& logline, bool clear);
// The same, into the log file `path` (the engines of several adapters keep one log each).
// A log opened with openAppendedLog gets the entry appended in one write().
void writeLogEntryTo(const std::string& path, const wxString& logline, bool clear);

// Opens the log `path` once, for the rest of the process, to be appended to
// (O_APPEND, a symbolic link followed, a new file made): what it held stays
// as it was, and each entry is one write(), so that the entries of boards
// writing at once never interleave. A clearing entry appends too. 0, or the
// errno: EINVAL for a FIFO, a directory, a socket or a block device, whose
// mode `kind` then holds.
int openAppendedLog(const std::string& path, mode_t* kind = nullptr);

// Called once per log file, the first time an entry cannot be written to it
// (a full disk, /dev/full), with the path and the errno; later entries are
// tried as before but not reported again. Null (the default): not reported.
using LogFailureHandler = void (*)(const std::string& path, int err);
void setLogFailureHandler(LogFailureHandler handler);

// "%d-%m-%Y %H:%M:%S"
wxString logTimeStamp(const wxDateTime& when);

// ISO-8859-1 bytes of `text`; a character Latin-1 cannot hold becomes '?'.
std::string toLatin1(const wxString& text);
// Each byte as the ISO-8859-1 character it stands for.
wxString fromLatin1(const std::string& bytes);

extern const char* const kLogFileName;

#endif
