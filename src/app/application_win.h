// The application object: readies the platform, keeps a single copy running
// under the configured name, starts GDI+ and runs the main dialog modally.
#pragma once

#include <windows.h>

#include "platform/win_handle.h"

namespace cv {

class Application {
 public:
  // Runs the whole program; always FALSE (no message loop of its own afterwards).
  BOOL InitInstance();
  // Shuts GDI+ down if start-up started it.
  int ExitInstance();

 private:
  ULONG_PTR m_gdiplusToken = 0;
  bool m_gdiplusStarted = false;
};

}  // namespace cv
