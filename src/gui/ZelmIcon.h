// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ZELMICON_H
#define ZELMICON_H

#include <wx/iconbndl.h>

// data/org.example.ZelmProgrammer.svg, as the package installs it.
extern const char kZelmIconSvg[];

// The icon drawn at the usual sizes; empty if the drawing fails.
wxIconBundle zelmIcons();

#endif
