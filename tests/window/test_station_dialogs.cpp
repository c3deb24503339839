// SPDX-License-Identifier: GPL-3.0-or-later
// The station's file dialogs start among the user's files (beside the image
// last loaded, else the home folder), never in the program's working folder,
// which is its data folder when started from the menu; and they offer every
// HEX name that a load takes.
#include <gmock/gmock.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/testing.h>
#include <wx/utils.h>

#include "StationTest.h"
#include "WindowTest.h"

namespace {

TEST_F(StationTest, LoadAndOpenJobStartInTheHomeFolderThenBesideTheImage) {
  build();
  ASSERT_NE(wxGetCwd(), wxGetHomeDir()) << "the test needs a working folder that is not home";
  for (wxButton* button : {frame->loadButton, frame->openJobButton}) {
    wxString directory, wildcard;
    wxTEST_DIALOG(click(button), ExpectFileDialog(&directory, &wildcard));
    EXPECT_EQ(utf8(directory), utf8(wxGetHomeDir())) << utf8(button->GetLabel());
  }
  loadImage(64);
  for (wxButton* button : {frame->loadButton, frame->openJobButton}) {
    wxString directory, wildcard;
    wxTEST_DIALOG(click(button), ExpectFileDialog(&directory, &wildcard));
    EXPECT_EQ(utf8(directory), work->path()) << utf8(button->GetLabel());
  }
}

TEST_F(StationTest, TheLoadDialogOffersEveryHexName) {
  build();
  wxString directory, wildcard;
  wxTEST_DIALOG(click(frame->loadButton), ExpectFileDialog(&directory, &wildcard));
  EXPECT_EQ(utf8(wildcard),
            "HEX or binary images (*.hex;*.ihx;*.ihex;*.HEX;*.bin)|*.hex;*.ihx;*.ihex;*.HEX;*.bin|"
            "All files|*");
}

}  // namespace
