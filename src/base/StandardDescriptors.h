// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STANDARDDESCRIPTORS_H
#define STANDARDDESCRIPTORS_H

// Puts /dev/null on each of the descriptors 0, 1 and 2 that is closed. Every
// program calls it first in main: a file opened while one of them is closed
// would get that number, and then messages meant for standard error (every
// "e" in them a chip erase) would go to the adapter, or the JSON meant for
// standard output into the file being written. False when /dev/null could
// not be opened; the program then ends rather than risk that.
bool keepStandardDescriptorsOpen();

#endif
