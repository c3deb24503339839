#ifndef ZELMAPP_H
#define ZELMAPP_H

#include <wx/app.h>

// The application: creates the one main window.
class ZelmApp : public wxApp {
 public:
  ~ZelmApp() override = default;
  bool OnInit() override;
};

#endif
