// The upper-casing that Windows applies when it compares file names: the
// file system's casing table, one character to one character, the same for
// every language (no Turkish dotted I), never a language's own rules.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// `name` with each character upper-cased as Windows does when it compares
// file names; as long as `name`. On Windows the system's own table
// (LCMapStringEx with file-system casing); natively, and on Windows when that
// call fails, UpcaseFileNameByTable.
std::wstring UpcaseFileName(std::wstring_view name);

// The table the native build uses: the letters with case of the scripts that
// the manifests' code page (GBK) writes: Latin (ASCII, Latin-1, Latin
// Extended-A, the pinyin letters beyond it), Greek, Cyrillic, full-width
// Latin and the small Roman numerals. Every other character is left as it is.
std::wstring UpcaseFileNameByTable(std::wstring_view name);

}  // namespace cv
