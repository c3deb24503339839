#include "ZelmProgrammer.h"

// Placeholder until port discovery lands.
const char* const kPortListingCommand = "bash -c \"ls -l /dev/ttyUSB*\" ";
wxArrayString parsePortListing(const wxString&) { return wxArrayString(); }
wxString ZelmProgrammer::getUSBPorts(wxArrayString&, const wxString&) { return wxString(); }
wxString ZelmProgrammer::doShellCommand(const wxString&) { return wxString(); }
