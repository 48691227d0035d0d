#include "platform/name_case.h"

#include <cstdint>

namespace cv {

namespace {

wchar_t UpcaseOne(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  std::uint32_t up = u;
  if (u >= 'a' && u <= 'z') {
    up = u - 0x20;
  } else if (u < 0x80) {
    up = u;
  } else if (u >= 0xE0 && u <= 0xFE && u != 0xF7) {  // Latin-1
    up = u - 0x20;
  } else if (u == 0xFF) {
    up = 0x178;
  } else if (u == 0x130 || u == 0x131) {  // the Turkish I with and without dot: no pair
    up = u;
  } else if ((u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177)) {  // Latin Extended-A, pairs from even
    up = u & ~1u;
  } else if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) {  // pairs from odd
    up = (u & 1u) ? u : u - 1;
  } else if (u >= 0x1CD && u <= 0x1DC) {  // the pinyin vowels with caron and diaeresis, pairs from odd
    up = (u & 1u) ? u : u - 1;
  } else if (u == 0x1F9 || u == 0x1E3F) {  // the pinyin n with grave, m with acute
    up = u - 1;
  } else if (u == 0x251) {  // the pinyin script a
    up = 0x2C6D;
  } else if (u == 0x261) {  // the pinyin script g
    up = 0xA7AC;
  } else if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2) {  // Greek
    up = u - 0x20;
  } else if (u >= 0x430 && u <= 0x44F) {  // Cyrillic
    up = u - 0x20;
  } else if (u >= 0x450 && u <= 0x45F) {
    up = u - 0x50;
  } else if (u >= 0x2170 && u <= 0x217F) {  // small Roman numerals
    up = u - 0x10;
  } else if (u >= 0xFF41 && u <= 0xFF5A) {  // full-width Latin
    up = u - 0x20;
  }
  return static_cast<wchar_t>(up);
}

}  // namespace

std::wstring UpcaseFileNameByTable(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out) c = UpcaseOne(c);
  return out;
}

}  // namespace cv
