#include "platform/name_case.h"

#include <windows.h>

#include <climits>

namespace cv {

std::wstring UpcaseFileName(std::wstring_view name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(INT_MAX)) return UpcaseFileNameByTable(name);
  // Without LCMAP_LINGUISTIC_CASING the mapping is the file system's, the
  // same whatever the locale; one character stays one character.
  std::wstring out(name.size(), L'\0');
  const int size = static_cast<int>(name.size());
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), size, out.data(), size,
                                  nullptr, nullptr, 0);
  if (got != size) return UpcaseFileNameByTable(name);
  return out;
}

}  // namespace cv
