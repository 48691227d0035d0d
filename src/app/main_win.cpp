// Entry point of Cv_Download.exe.
#include <windows.h>

#include "app/application_win.h"

namespace {
cv::CCV3_DownloadApp theApp;
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  theApp.InitInstance();
  return theApp.ExitInstance();
}
