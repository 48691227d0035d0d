// Native builds read "./config.ini" (UTF-8) with the rules of the Windows
// profile functions that the product uses: section and key names without
// case, blanks around names and values dropped, first matching key wins.
#include <fstream>
#include <string>

#include "app/config.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"

namespace cv {
namespace {

std::wstring Trim(const std::wstring& s) { return std::wstring(TrimBlanks(s)); }

}  // namespace

std::wstring ReadConfigString(const wchar_t* key, const wchar_t* defaultValue) {
  std::ifstream in("config.ini", std::ios::binary);
  std::wstring result = defaultValue;
  if (in) {
    std::string line;
    bool inSettings = false;
    while (std::getline(in, line)) {
      std::wstring w = Trim(Utf8ToWideLossy(line));
      if (w.empty() || w[0] == L';') continue;
      if (w[0] == L'[') {
        auto close = w.find(L']');
        inSettings = close != std::wstring::npos && EqualsNoCase(Trim(w.substr(1, close - 1)), L"settings");
        continue;
      }
      if (!inSettings) continue;
      auto eq = w.find(L'=');
      if (eq == std::wstring::npos) continue;
      if (EqualsNoCase(Trim(w.substr(0, eq)), key)) {
        result = Trim(w.substr(eq + 1));
        break;
      }
    }
  }
  if (result.size() > kConfigValueMax) result.resize(kConfigValueMax);
  return result;
}

}  // namespace cv
