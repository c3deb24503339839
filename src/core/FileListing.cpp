#include "FileListing.h"

// Placeholder until the viewer lands.
wxString hexListing(const unsigned char*, std::size_t) { return wxString(); }
