/*
 * Windows builds convert between the thread's ANSI code page and UTF-16 with MultiByteToWideChar
 * and WideCharToMultiByte, each in two passes: one that measures the output length and one that
 * fills a buffer of that size.
 */
#include "platform/text_encoding.h"

#include <windows.h>

#include <climits>

namespace cv {

std::wstring AnsiToWide(std::string_view ansi) {
  // A size above INT_MAX cannot be passed as an int length, so it gives an empty result, like
  // empty input or a failing conversion below.
  if (ansi.empty() || ansi.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int inLen = static_cast<int>(ansi.size());
  const int need = MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), inLen, nullptr, 0);
  if (need <= 0) return {};
  std::wstring out(static_cast<std::size_t>(need), L'\0');
  const int got = MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), inLen, out.data(), need);
  if (got <= 0) return {};
  // The string is cut to the count actually written, should it fall short of the measured one.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

std::optional<std::string> WideToAnsi(std::wstring_view wide) {
  // Empty input is a valid empty string; nullopt is kept for a failed conversion.
  if (wide.empty()) return std::string();
  if (wide.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int inLen = static_cast<int>(wide.size());

  // WC_NO_BEST_FIT_CHARS keeps a character with no exact counterpart from becoming a look-alike;
  // usedDefault then reports it, and the function returns nullopt.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = &usedDefault;
  int need = WideCharToMultiByte(CP_THREAD_ACP, flags, wide.data(), inLen, nullptr, 0, nullptr,
                                 usedDefaultOut);
  if (need <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A UTF-8 ANSI code page takes neither flag nor default-character report;
    // there every character has a counterpart except broken surrogates.
    flags = WC_ERR_INVALID_CHARS;
    usedDefaultOut = nullptr;
    need = WideCharToMultiByte(CP_THREAD_ACP, flags, wide.data(), inLen, nullptr, 0, nullptr,
                               nullptr);
  }
  // In the UTF-8 case no report pointer is passed, so usedDefault stays FALSE and only the length
  // decides.
  if (need <= 0 || usedDefault) return std::nullopt;

  std::string out(static_cast<std::size_t>(need), '\0');
  // Same flags and report pointer as the measuring pass, so both passes convert alike.
  const int got = WideCharToMultiByte(CP_THREAD_ACP, flags, wide.data(), inLen, out.data(), need,
                                      nullptr, usedDefaultOut);
  if (got <= 0 || usedDefault) return std::nullopt;
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace cv
