// The system's upper-casing of file names (LCMapStringEx with file-system
// casing) against the table the native build uses: for every character that
// the manifests' code page (936) can write, both give the same, so that the
// publisher's tool built natively finds the same names one file as the
// program does on Windows.
#include "platform/name_case.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "manifest/entry_names.h"

namespace cv {
namespace {

// Whether code page 936 writes the character exactly.
bool InCodePage936(wchar_t c) {
  char bytes[4] = {};
  BOOL usedDefault = FALSE;
  const int n = ::WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return false;
  wchar_t back = 0;
  return ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes, n, &back, 1) == 1 && back == c;
}

TEST(NameCaseTest, SystemAndTableAgreeOnEveryCharacterOfTheCodePage) {
  int checked = 0;
  std::string differences;
  for (unsigned u = 1; u <= 0xFFFF; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    const wchar_t c = static_cast<wchar_t>(u);
    if (!InCodePage936(c)) continue;
    ++checked;
    const std::wstring system = UpcaseFileName(std::wstring(1, c));
    const std::wstring table = UpcaseFileNameByTable(std::wstring(1, c));
    ASSERT_EQ(system.size(), 1u);
    if (system != table) {
      char line[64];
      std::snprintf(line, sizeof line, "U+%04X: system U+%04X, table U+%04X\n", u,
                    static_cast<unsigned>(system[0]), static_cast<unsigned>(table[0]));
      differences += line;
    }
  }
  EXPECT_GT(checked, 20000);  // the code page's characters were found
  EXPECT_EQ(differences, "");
}

TEST(NameCaseTest, FoldedNamesAsTheSystemComparesThem) {
  EXPECT_EQ(FoldedName(L"data/Big.pak"), L"DATA\\BIG.PAK");
  EXPECT_EQ(FoldedName(L"\u00e0\u01ce\u03b1\u0430\uff41"), L"\u00c0\u01cd\u0391\u0410\uff21");
  // One character for one, whatever the locale: no Turkish capital for i.
  EXPECT_EQ(FoldedName(L"i.exe"), L"I.EXE");
  EXPECT_EQ(UpcaseFileName(L""), L"");
}

}  // namespace
}  // namespace cv
