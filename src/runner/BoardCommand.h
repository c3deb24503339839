// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BOARDCOMMAND_H
#define BOARDCOMMAND_H

// What a board is asked to do. Its names ("list", "blank-check", ...) are the
// front ends' own.
enum class Command { List, Info, Erase, Lock, BlankCheck, Write, Verify, Read };

#endif
