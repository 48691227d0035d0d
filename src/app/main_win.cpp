// Entry point of Cv_Download.exe.
#include <windows.h>

#include "app/application_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  cv::Application app;
  app.InitInstance();
  return app.ExitInstance();
}
