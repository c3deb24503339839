#include "ZelmApp.h"

#include "ZelmMain.h"

// The only entry point of the program; the window tests build frames without it.
wxIMPLEMENT_APP(ZelmApp);

bool ZelmApp::OnInit() {
  ZelmFrame* frame = new ZelmFrame(nullptr, -1);
  frame->Show();
  SetTopWindow(frame);
  return true;
}
