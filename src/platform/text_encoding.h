// Text encodings used across the program, its tools and tests: wide text
// (UTF-16 on Windows, UTF-32 elsewhere), UTF-8, the ANSI code page of the
// manifests, percent-encoded bytes in web addresses, and base64.
//
// The manifests, the base URL and digest texts are narrow text written for
// Chinese-language Windows systems (code page 936). On Windows the code page
// of the calling thread is used; native builds use GBK. All functions are
// safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv {

// --- ANSI code page ----------------------------------------------------------

// Narrow ANSI text to wide text. Bytes that form no character of the code page
// become a replacement character; nothing is dropped silently.
std::wstring AnsiToWide(std::string_view ansi);

// Wide text to narrow ANSI text; nothing when some character has no exact
// counterpart in the code page (no best-fit substitutes are accepted).
std::optional<std::string> WideToAnsi(std::wstring_view wide);

// --- UTF-8 ---------------------------------------------------------------------

// UTF-8 of wide text; a broken surrogate or an out-of-range value becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

// Wide text of UTF-8 bytes, decoded strictly: nothing when the bytes are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::wstring> Utf8ToWide(std::string_view utf8);

// The same, with every byte that starts no valid character read as U+FFFD.
std::wstring Utf8ToWideLossy(std::string_view utf8);

// --- web addresses -------------------------------------------------------------

// Appends "%XX" (upper-case hexadecimal) for one byte.
void AppendPercentEncoded(std::wstring& out, unsigned char byte);

// Appends the bytes of an address with each blank, control and non-ASCII
// byte (0x20 and below, 0x7F and above) as "%XX"; every other byte, '%'
// included, as it is. An address already written in ASCII stays the same.
void AppendUrlEscaped(std::string& out, std::string_view bytes);
void AppendUrlEscaped(std::wstring& out, std::string_view bytes);

// A byte that stands in an address path as it is: A-Z a-z 0-9 - . _ ~
bool IsUnreservedUrlByte(unsigned char byte);

// The address as the ASCII text it must already be: false (and `out` empty)
// when it is empty or holds anything outside printable ASCII, blanks included.
bool UrlToAscii(std::wstring_view url, std::string& out);

// --- base64 --------------------------------------------------------------------

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding, on one line.
std::string Base64Encode(std::string_view bytes);

// The bytes of base64 text, decoded strictly. Blanks (space, tab, CR, LF)
// before and after the text are trimmed; nothing is returned when anything
// else is wrong: a character outside the alphabet (blanks inside included),
// a length that is not a multiple of four, "=" anywhere but as the one or two
// last characters, or padding bits that are not zero (so every byte string
// has exactly one accepted text). Empty text decodes to no bytes.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace cv
