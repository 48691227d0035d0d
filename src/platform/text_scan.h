// Scanning the short texts the program reads: header values, manifest and
// record lines, configuration and registry values.
//
// ASCII rules only, whatever the locale: a blank is a space, tab, CR or LF;
// letters compare without case only from A to Z; numbers are plain decimal
// digits. One set of rules, so that a header, a manifest line and a record
// line are read alike on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

template <typename C>
constexpr bool IsBlank(C c) {
  return c == C(' ') || c == C('\t') || c == C('\r') || c == C('\n');
}

template <typename C>
constexpr C AsciiLower(C c) {
  return (c >= C('A') && c <= C('Z')) ? static_cast<C>(c - C('A') + C('a')) : c;
}

// `s` without the blanks at its start and end.
std::string_view TrimBlanks(std::string_view s);
std::wstring_view TrimBlanks(std::wstring_view s);

// Equal when only the case of the letters A to Z differs.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::wstring_view s, std::wstring_view tail);

// A number of decimal digits only (no sign, no blanks); nothing when `s` is
// empty, holds anything else, or is above `max`.
std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max = UINT64_MAX);
std::optional<std::uint64_t> ParseDecimal(std::wstring_view s, std::uint64_t max = UINT64_MAX);

// An MD5 digest as the program writes it: 32 lowercase hexadecimal digits.
bool IsDigestText(std::string_view s);
// 32 hexadecimal digits of either case, in lowercase; nothing otherwise.
std::optional<std::string> LowercaseDigest(std::string_view s);

}  // namespace cv
