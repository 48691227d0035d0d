// Conversions between wide text and narrow text in the ANSI code page.
//
// The manifests, the base URL and digest texts are narrow text written for
// Chinese-language Windows systems (code page 936). On Windows the code page
// of the calling thread is used; native builds use GBK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Narrow ANSI text to wide text. Bytes that form no character of the code page
// become a replacement character; nothing is dropped silently.
std::wstring AnsiToWide(std::string_view ansi);

// Wide text to narrow ANSI text; nothing when some character has no exact
// counterpart in the code page (no best-fit substitutes are accepted).
std::optional<std::string> WideToAnsi(std::wstring_view wide);

}  // namespace cv
