// Native builds read "./config.ini" (UTF-8) with the rules of the Windows
// profile functions that the product uses: section and key names without
// case, blanks around names and values dropped, first matching key wins.
#include <cwctype>
#include <fstream>
#include <string>

#include "app/config.h"
#include "platform/text_encoding.h"

namespace cv {
namespace {

std::wstring Trim(const std::wstring& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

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
        inSettings = close != std::wstring::npos && SameNoCase(Trim(w.substr(1, close - 1)), L"settings");
        continue;
      }
      if (!inSettings) continue;
      auto eq = w.find(L'=');
      if (eq == std::wstring::npos) continue;
      if (SameNoCase(Trim(w.substr(0, eq)), key)) {
        result = Trim(w.substr(eq + 1));
        break;
      }
    }
  }
  if (result.size() > kConfigValueMax) result.resize(kConfigValueMax);
  return result;
}

}  // namespace cv
