// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef COMMANDFILES_H
#define COMMANDFILES_H

#include <string>
#include <vector>

#include "CliOptions.h"

// The files a command line names (the input of write and verify, the output
// of read, --log, --report) checked against each other, then the log opened
// to be appended to, all before any port is opened. False with `error` set
// (exit code 2) when one file is named for two of these, or the log cannot
// be opened.
bool prepareCommandFiles(const Invocation& invocation, std::string& error);

// The same for a gang's --log-dir files, one per board: each opened to be
// appended to, and none of them the input, the output or the report.
bool prepareBoardLogs(const Invocation& invocation, const std::vector<std::string>& logs,
                      std::string& error);

#endif
