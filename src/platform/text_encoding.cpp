/*
 * Converts between wide text and UTF-8, percent-escapes address bytes, and encodes and decodes
 * base64, all in plain loops with no locale or library converters. UTF-8 decoding goes through
 * DecodeOne, which both decoders call: the strict one gives up at the first invalid sequence,
 * while the lossy one writes U+FFFD and moves on by one byte. Wide output is built by AppendWide,
 * which splits values above U+FFFF into a surrogate pair only where wchar_t has two bytes.
 * Base64Decode trims outer blanks through TrimBlanks from text_scan before it checks length and
 * padding.
 */
#include "platform/text_encoding.h"

#include <cstdint>

#include "platform/text_scan.h"

namespace cv {
namespace {

// U+FFFD, written in place of an unpaired surrogate, an out-of-range value or a byte that starts
// no valid character.
constexpr std::uint32_t kReplacement = 0xFFFDu;

// Writes 1 to 4 bytes, chosen by the value's range; U+00E9 is below 0x800, so it becomes 0xC3 0xA9
// (0xC0 | 0x3, 0x80 | 0x29). Callers pass values up to 0x10FFFF, which keeps the four-byte lead
// byte at 0xF4 or below.
void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// With a 16-bit wchar_t, a value above U+FFFF becomes two units: U+1F600 minus 0x10000 is 0xF600,
// which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. With a 32-bit wchar_t, every
// value is one unit.
void AppendWide(std::wstring& out, std::uint32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(c));
}

// Decodes one character at `i`; its length in `n`, or 0 when the bytes there
// start no valid UTF-8 character.
std::uint32_t DecodeOne(std::string_view s, std::size_t i, std::size_t& n) {
  // n stays 0 on every rejecting return, and that zero is what both callers test.
  n = 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::uint32_t c = 0;
  std::size_t len = 0;
  // Lead bytes 0x80 to 0xC1 and 0xF5 upward are refused: continuation bytes cannot start a
  // character, and 0xC0 and 0xC1 could only begin an overlong form of a value below 0x80.
  if (b0 < 0x80) {
    n = 1;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    c = b0 & 0x1Fu;
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    c = b0 & 0x0Fu;
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    c = b0 & 0x07u;
    len = 4;
  } else {
    return 0;
  }
  // A lead byte too near the end has too few bytes after it, so it is refused rather than read
  // past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    c = (c << 6) | (b & 0x3Fu);
  }
  // Refuses overlong three- and four-byte forms, values past U+10FFFF and surrogates; E0 80 80,
  // for example, decodes to 0 and fails the 0x800 test.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  n = len;
  return c;
}

}  // namespace

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  // Three bytes per unit covers the worst case: a lone unit gives at most 3 bytes, and a surrogate
  // pair of 2 units gives 4.
  out.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(wide[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Only the unit's 16 bits are kept before the surrogate tests.
      c &= 0xFFFFu;
      // A high surrogate followed by a low one joins into one value, and i skips the low unit.
      // D83D DE00, for example, gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800u && c <= 0xDBFFu && i + 1 < wide.size()) {
        const std::uint32_t low = static_cast<std::uint32_t>(wide[i + 1]) & 0xFFFFu;
        if (low >= 0xDC00u && low <= 0xDFFFu) {
          c = 0x10000u + ((c - 0xD800u) << 10) + (low - 0xDC00u);
          ++i;
        }
      }
    }
    // A surrogate still unpaired here, or a 32-bit value past U+10FFFF, is written as U+FFFD.
    if ((c >= 0xD800u && c <= 0xDFFFu) || c > 0x10FFFFu) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::wstring> Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  // One wide unit per byte is an upper bound, since each valid character's bytes give at most as
  // many units.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = 0;
    const std::uint32_t c = DecodeOne(utf8, i, n);
    if (n == 0) return std::nullopt;
    AppendWide(out, c);
    i += n;
  }
  return out;
}

std::wstring Utf8ToWideLossy(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = 0;
    const std::uint32_t c = DecodeOne(utf8, i, n);
    // Each refused byte gives its own U+FFFD and the scan resumes at the next byte, so E2 82 at
    // the end of the text gives two replacements.
    AppendWide(out, n == 0 ? kReplacement : c);
    i += n == 0 ? 1 : n;
  }
  return out;
}

namespace {

template <typename S>
void AppendPercent(S& out, unsigned char byte) {
  // High nibble first: byte 0x2F gives "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  using C = typename S::value_type;
  out.push_back(C('%'));
  out.push_back(static_cast<C>(kHex[byte >> 4]));
  out.push_back(static_cast<C>(kHex[byte & 0x0f]));
}

template <typename S>
void AppendEscaped(S& out, std::string_view bytes) {
  using C = typename S::value_type;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Only printable ASCII other than space passes unchanged. '%' passes too, so an address that
    // is already escaped is not escaped twice.
    if (b > 0x20 && b < 0x7F) {
      out.push_back(static_cast<C>(b));
    } else {
      AppendPercent(out, b);
    }
  }
}

}  // namespace

void AppendPercentEncoded(std::wstring& out, unsigned char byte) { AppendPercent(out, byte); }

void AppendUrlEscaped(std::string& out, std::string_view bytes) { AppendEscaped(out, bytes); }
void AppendUrlEscaped(std::wstring& out, std::string_view bytes) { AppendEscaped(out, bytes); }

bool IsUnreservedUrlByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
         b == '_' || b == '~';
}

bool UrlToAscii(std::wstring_view url, std::string& out) {
  out.clear();
  out.reserve(url.size());
  for (wchar_t c : url) {
    // Any blank, control or non-ASCII unit fails the whole address, and out is left empty.
    if (c <= 0x20 || c >= 0x7F) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>(c));
  }
  // An empty address also gives false.
  return !out.empty();
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of one base64 character; -1 for any other byte.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes gives four characters, so 5 bytes reserve (5 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes packs into 24 bits, which are read out as four 6-bit indexes,
  // highest first.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // A one-byte tail gives two characters and "==", a two-byte tail gives three and "="; the
  // missing bits are zero, so the single byte 0xFF gives "/w==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only outer blanks are trimmed; a blank inside the text fails later in Base64Value.
  text = TrimBlanks(text);
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // After the size check, a text ending in "=" is at least four long, so size - 2 is in range.
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Only the characters before the padding are decoded, so an "=" among them fails Base64Value.
  const std::size_t data = text.size() - padding;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;  // a stray "=" or blank, or a foreign byte
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // Every fourth character completes 24 bits, which are written out as three bytes before bits
    // restarts.
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
    }
  }
  if (padding == 2) {
    // Two characters: 12 bits, of which the last 4 must be zero.
    if ((bits & 0x0Fu) != 0) return std::nullopt;
    // The top 8 of the 12 bits make the one byte: "/w" gives 63 << 6 | 48 = 0xFF0, and so byte
    // 0xFF.
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (padding == 1) {
    // Three characters: 18 bits, of which the last 2 must be zero.
    if ((bits & 0x03u) != 0) return std::nullopt;
    // The 18 bits give two bytes, taken from bit 10 and from bit 2.
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

}  // namespace cv
