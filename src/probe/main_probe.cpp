// QoltWorkProcess: prints "<processor identifier>-<BIOS serial number>" on
// standard output, without a line end, and always ends with exit code 0.
#include <windows.h>

#include <string>

#include "probe/console_text.h"
#include "probe/query_hard_info.h"

int wmain(int, wchar_t*[]) {
  cv::CQueryHardInfo info;
  info.ConnectWmi();  // on failure the getters give empty text
  std::wstring identity = info.GetProcessorId();
  identity += L'-';
  identity += info.GetBiosSerial();
  cv::WriteStdOut(identity);  // unbuffered: nothing is left to flush
  return 0;
}
