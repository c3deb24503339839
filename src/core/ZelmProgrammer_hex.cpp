#include "ZelmProgrammer.h"

// Placeholder until HEX conversion lands.
wxString imageNameFor(const wxString& path) { return path; }
wxString ZelmProgrammer::readAndConvertFile(const wxString&, JobView*) { return "not built yet"; }
