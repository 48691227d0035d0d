#include <windows.h>

#include <algorithm>
#include <climits>

#include "probe/console_text.h"

namespace cv {
namespace {

// Last resort when the code page itself is unusable: ASCII stays, anything
// else (a surrogate pair counting as one character) becomes '?'.
std::string AsciiOrQuestionMark(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
    out.push_back('?');
  }
  return out;
}

// One conversion attempt; false when WideCharToMultiByte refuses.
bool Convert(std::wstring_view text, UINT codePage, DWORD flags, const char* defaultChar,
             std::string& out) {
  const int length = static_cast<int>(text.size());
  const int size =
      ::WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, defaultChar, nullptr);
  if (size <= 0) return false;
  out.assign(static_cast<size_t>(size), '\0');
  return ::WideCharToMultiByte(codePage, flags, text.data(), length, out.data(), size, defaultChar,
                               nullptr) == size;
}

}  // namespace

std::string EncodeForCodePage(std::wstring_view text, unsigned codePage) {
  if (text.empty()) return {};
  if (text.size() > static_cast<size_t>(INT_MAX / 4)) return AsciiOrQuestionMark(text);

  std::string out;
  if (Convert(text, codePage, WC_NO_BEST_FIT_CHARS, "?", out)) return out;
  // UTF-8, UTF-7 and a few stateful code pages accept neither flags nor a
  // replacement character; UTF-8 can show everything anyway.
  if (Convert(text, codePage, 0, nullptr, out)) return out;
  return AsciiOrQuestionMark(text);
}

bool WriteStdOut(std::wstring_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;

  UINT codePage = CP_ACP;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    if (const UINT consoleCp = ::GetConsoleOutputCP()) codePage = consoleCp;
  }

  const std::string bytes = EncodeForCodePage(text, codePage);
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace cv
