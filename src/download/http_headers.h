// Reading the head of an HTTP answer: the values of the headers the
// downloader takes (Content-Length, Content-Range, Content-Encoding,
// Retry-After and Date), as texts and as the open answer of a transport.
//
// Every value is someone else's until read here: a number is decimal digits
// with blanks around at most, a range names its unit and an order that can
// be, and anything else is no value at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/http_transport.h"
#include "download/transfer_result.h"

namespace cv {

// A decimal number with optional surrounding blanks; nothing else accepted.
std::optional<std::uint64_t> HeaderDecimal(std::string_view s);

// A Content-Range value "bytes S-E/T": the first and last byte positions,
// and the resource's size T when it names one ("*" names none).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
// Nothing for another unit, a missing or unreadable position, or a last
// byte before the first.
std::optional<ByteRange> ParseContentRange(std::string_view s);

// True when a Content-Encoding value names no coding but "identity" (in any
// case, any number of times, blanks and empty items between commas allowed).
bool IsIdentityEncoding(std::string_view s);

// The seconds since 1970-01-01 00:00 UTC that an HTTP date names (the
// preferred form "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994");
// nothing for anything else.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// --- the open answer of a transport -----------------------------------------

// The open answer's Content-Length. Absent: DownloadOk, `size` left alone;
// present and readable: DownloadOk, `size` set; unreadable (or the header
// cannot be asked): DownloadSizeError, `size` 0.
TransferKind QueryContentLength(IHttpTransport& t, std::uint64_t& size);

// The announced Content-Length of the open answer, when it names a readable one.
std::optional<std::uint64_t> AnnouncedLength(IHttpTransport& t);

// True when the open answer's body is the resource's own bytes: no
// Content-Encoding, or only "identity". A compressed answer is never written
// into a file; its byte ranges could not resume one either. A header that
// cannot be asked counts as compressed.
bool IdentityEncoded(IHttpTransport& t);

// The open answer's Content-Range, when it names one.
std::optional<std::string> ContentRangeText(IHttpTransport& t);

// The open answer's Retry-After in milliseconds, at most
// RetrySchedule::kMaxRetryAfterMs: seconds, or an HTTP date taken against
// the answer's own Date (the server's clock), or the system's clock when it
// names none; a date already past is no wait. Nothing when the answer names
// none or an unreadable one.
std::optional<std::uint32_t> AnswerRetryAfterMs(IHttpTransport& t);

}  // namespace cv
