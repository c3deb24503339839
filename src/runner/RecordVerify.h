// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RECORDVERIFY_H
#define RECORDVERIFY_H

#include "BoardRunner.h"
#include "ZelmProgrammer.h"

// The engine's verify of the whole image, or, when the image names the bytes
// to compare, the flash read whole and compared at those bytes only.
JobResult verifyImageData(ZelmProgrammer& engine, const ImageData& image, JobView* view);

#endif
