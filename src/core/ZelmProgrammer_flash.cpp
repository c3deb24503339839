#include "ZelmProgrammer.h"

// Placeholder until the flash jobs land.
wxString ZelmProgrammer::programFile(const wxString&, JobView*) { return "not built yet"; }
wxString ZelmProgrammer::verifyFlash(const wxString&, JobView*) { return "not built yet"; }
wxString ZelmProgrammer::dumpFlash(const wxString&, JobView*) { return "not built yet"; }
