/*
 * Implements the ASCII-only scanning helpers: trimming, case-blind comparison, decimal parsing and
 * digest checks. Each public function is a thin wrapper over a template shared by the narrow and
 * wide overloads, so both read text by the same rules. The prefix and suffix tests compare a slice
 * of equal length through the same case-blind comparison.
 */
#include "platform/text_scan.h"

namespace cv {

namespace {

template <typename C>
std::basic_string_view<C> Trim(std::basic_string_view<C> s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

template <typename C>
bool SameNoCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

template <typename C>
std::optional<std::uint64_t> Decimal(std::basic_string_view<C> s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (C c : s) {
    if (c < C('0') || c > C('9')) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - C('0'));
    // Checks, before multiplying, that v * 10 + d stays within max. With max 255 and v 25, a d of
    // 6 gives (255 - 6) / 10 = 24 < 25, so "256" is refused; the d > max test covers a max below
    // 9.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Accepts either case; IsDigestText below uses its own test, which allows lowercase only.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f'); }

}  // namespace

std::string_view TrimBlanks(std::string_view s) { return Trim(s); }
std::wstring_view TrimBlanks(std::wstring_view s) { return Trim(s); }

bool EqualsNoCase(std::string_view a, std::string_view b) { return SameNoCase(a, b); }
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return SameNoCase(a, b); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameNoCase(s.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::wstring_view s, std::wstring_view tail) {
  // The size test must come first: for a shorter s, s.size() - tail.size() would wrap around and
  // substr would throw.
  return s.size() >= tail.size() && SameNoCase(s.substr(s.size() - tail.size()), tail);
}

std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) { return Decimal(s, max); }
std::optional<std::uint64_t> ParseDecimal(std::wstring_view s, std::uint64_t max) { return Decimal(s, max); }

bool IsDigestText(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Unlike IsDigestText, accepts upper case and returns the text lowercased; a single non-hex
// character refuses the whole digest.
std::optional<std::string> LowercaseDigest(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  std::string d(s);
  for (char& c : d) {
    if (!IsHexDigit(c)) return std::nullopt;
    c = AsciiLower(c);
  }
  return d;
}

}  // namespace cv
