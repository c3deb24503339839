// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACTIVITYLOG_H
#define ACTIVITYLOG_H

#include <string>

#include <wx/datetime.h>
#include <wx/string.h>

// The activity log "log.txt" in the working directory: one time-stamped entry
// per line, ISO-8859-1, every line ended by CR LF. Every writer of the process
// goes through writeLogEntry, one at a time, so no entry is lost.
void writeLogEntry(const wxString& logline, bool clear);
// The same, into the log file `path` (the engines of several adapters keep one log each).
void writeLogEntryTo(const std::string& path, const wxString& logline, bool clear);

// "%d-%m-%Y %H:%M:%S"
wxString logTimeStamp(const wxDateTime& when);

// ISO-8859-1 bytes of `text`; a character Latin-1 cannot hold becomes '?'.
std::string toLatin1(const wxString& text);
// Each byte as the ISO-8859-1 character it stands for.
wxString fromLatin1(const std::string& bytes);

extern const char* const kLogFileName;

#endif
