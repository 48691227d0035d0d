#include <windows.h>

#include "app/config.h"

namespace cv {

std::wstring ReadConfigString(const wchar_t* key, const wchar_t* defaultValue) {
  // One slot beyond the cut length holds the terminator; the relative file path resolves against
  // the current folder.
  wchar_t buffer[kConfigValueMax + 1] = {};
  ::GetPrivateProfileStringW(L"settings", key, defaultValue, buffer, kConfigValueMax + 1, L".\\config.ini");
  return buffer;
}

}  // namespace cv
