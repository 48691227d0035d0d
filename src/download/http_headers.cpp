/*
 * Turns header texts into numbers, byte ranges, an encoding verdict and epoch seconds, then reads
 * those headers from a transport's open answer. The text parsers work on string views alone and
 * accept only what they fully recognise, answering nothing otherwise. The transport readers ask
 * QueryHeader for one header and pass its text to a parser, with Absent and Error each mapped to
 * the result their callers need. AnswerRetryAfterMs combines two parsers: a plain number of
 * seconds, or a date measured against the answer's own Date or the system clock.
 */
#include "download/http_headers.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "download/retry.h"
#include "platform/text_scan.h"

namespace cv {
namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so February, with its leap day, ends the year; e.g. 2000-03-01 gives
  // era 5, yoe 0, doy 0, so 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2 ? 1 : 0;
  // Rounds toward minus infinity for negative years, so each era is a whole 400-year cycle of
  // 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool AllDigits(std::string_view s) {
  // An empty token is no number, so a field missing between separators is never read as 0.
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only (callers check AllDigits first); tokens of at most four digits cannot
// overflow.
unsigned Number(std::string_view s) {
  unsigned v = 0;
  for (const char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

}  // namespace

std::optional<std::uint64_t> HeaderDecimal(std::string_view s) { return ParseDecimal(TrimBlanks(s)); }

std::optional<ByteRange> ParseContentRange(std::string_view s) {
  s = TrimBlanks(s);
  constexpr std::string_view unit = "bytes";
  if (!StartsWithNoCase(s, unit)) return std::nullopt;
  s.remove_prefix(unit.size());
  // Exactly one separator after the unit is skipped below (substr from 1); further blanks are
  // trimmed by HeaderDecimal, so "bytes 0-99/100" gives first 0.
  if (s.empty() || !(IsBlank(s.front()) || s.front() == '=')) return std::nullopt;
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = HeaderDecimal(s.substr(1, dash - 1));
  if (!start) return std::nullopt;
  const std::size_t slash = s.find('/', dash);
  const auto end = HeaderDecimal(s.substr(dash + 1, slash == std::string_view::npos ? s.npos : slash - dash - 1));
  if (!end || *end < *start) return std::nullopt;
  ByteRange range{*start, *end, std::nullopt};
  // A total that is no number, such as "*", leaves `total` empty without rejecting the range.
  if (slash != std::string_view::npos) range.total = HeaderDecimal(s.substr(slash + 1));
  return range;
}

bool IsIdentityEncoding(std::string_view s) {
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string_view token = TrimBlanks(s.substr(0, comma));
    // Empty items between commas, and a trailing comma, are skipped rather than rejected.
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!token.empty() && !EqualsNoCase(token, "identity")) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun",
                                               "monday", "tuesday", "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  // The three forms differ in order and separators; their tokens tell
  // themselves apart: a day name, a month name, a time with two colons, a
  // day of the month (1 or 2 digits), a year (4 digits, or 2 in the
  // obsolete form) and the zone "GMT".
  std::optional<unsigned> month, day, year, hour, minute, second;
  bool twoDigitYear = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '-' && text[j] != '\t') ++j;
    const std::string_view token = text.substr(i, j - i);
    i = j;
    if (token.find(':') != std::string_view::npos) {
      // Only exactly "hh:mm:ss" is taken, and a second time token rejects the date.
      if (hour || token.size() != 8 || token[2] != ':' || token[5] != ':') return std::nullopt;
      const std::string_view h = token.substr(0, 2), m = token.substr(3, 2), s = token.substr(6, 2);
      if (!AllDigits(h) || !AllDigits(m) || !AllDigits(s)) return std::nullopt;
      hour = Number(h);
      minute = Number(m);
      second = Number(s);
      continue;
    }
    if (AllDigits(token)) {
      // The first 1- or 2-digit number is the day, the next 2- or 4-digit one the year:
      // "06-Nov-94" gives day 6, year 94; in "Nov  6 08:49:37 1994", day 6, year 1994.
      if (token.size() <= 2 && !day) {
        day = Number(token);
      } else if ((token.size() == 4 || token.size() == 2) && !year) {
        year = Number(token);
        twoDigitYear = token.size() == 2;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (EqualsNoCase(token, "gmt") || EqualsNoCase(token, "utc")) continue;
    bool known = false;
    for (unsigned k = 0; k < 12 && !known; ++k) {
      if (EqualsNoCase(token, kMonths[k])) {
        if (month) return std::nullopt;
        month = k + 1;
        known = true;
      }
    }
    // Day names are accepted but never checked against the date.
    for (const std::string_view d : kDays) known = known || EqualsNoCase(token, d);
    if (!known) return std::nullopt;
  }
  if (!month || !day || !year || !hour) return std::nullopt;
  unsigned y = *year;
  // 94 becomes 1994, 05 becomes 2005.
  if (twoDigitYear) y += y < 70 ? 2000 : 1900;
  // February allows 29 in any year, and a second of 60 passes for a leap second.
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day < 1 || *day > kMonthDays[*month - 1] || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 9075 days * 86400 + 28800 + 2940 + 37 = 784111777.
  return DaysFromCivil(y, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// --- the open answer of a transport -----------------------------------------

TransferKind QueryContentLength(IHttpTransport& t, std::uint64_t& size) {
  std::string text;
  switch (t.QueryHeader(HttpHeader::ContentLength, text)) {
    case HeaderQuery::Absent:
      return DownloadOk;
    case HeaderQuery::Present:
      if (const auto v = HeaderDecimal(text)) {
        size = *v;
        return DownloadOk;
      }
      break;
    case HeaderQuery::Error:
      break;
  }
  // `size` is zeroed only here; the Absent case leaves the caller's value in place.
  size = 0;
  return DownloadSizeError;
}

std::optional<std::uint64_t> AnnouncedLength(IHttpTransport& t) {
  std::string text;
  // Absent, Error and an unreadable value all give nothing alike.
  if (t.QueryHeader(HttpHeader::ContentLength, text) != HeaderQuery::Present) return std::nullopt;
  return HeaderDecimal(text);
}

bool IdentityEncoded(IHttpTransport& t) {
  std::string text;
  switch (t.QueryHeader(HttpHeader::ContentEncoding, text)) {
    case HeaderQuery::Absent:
      return true;
    case HeaderQuery::Error:
      return false;
    case HeaderQuery::Present:
      break;
  }
  return IsIdentityEncoding(text);
}

std::optional<std::string> ContentRangeText(IHttpTransport& t) {
  std::string text;
  if (t.QueryHeader(HttpHeader::ContentRange, text) != HeaderQuery::Present) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> AnswerRetryAfterMs(IHttpTransport& t) {
  // Capping whole seconds before multiplying keeps seconds * 1000 within kMaxRetryAfterMs.
  constexpr std::uint64_t kMaxSeconds = RetrySchedule::kMaxRetryAfterMs / 1000;
  std::string text;
  if (t.QueryHeader(HttpHeader::RetryAfter, text) != HeaderQuery::Present) return std::nullopt;
  std::int64_t seconds = 0;
  if (const auto v = HeaderDecimal(text)) {
    // The unsigned value is capped before the cast, so a huge number cannot turn negative.
    seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(*v, kMaxSeconds));
  } else {
    const auto at = ParseHttpDate(text);
    if (!at) return std::nullopt;
    std::optional<std::int64_t> now;
    std::string date;
    // The server's own Date keeps both times on one clock; an unreadable Date falls back to the
    // system's.
    if (t.QueryHeader(HttpHeader::Date, date) == HeaderQuery::Present) now = ParseHttpDate(date);
    if (!now) {
      now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    // A date already past clamps to 0; one 120 seconds ahead gives 120000 ms.
    seconds = std::clamp<std::int64_t>(*at - *now, 0, static_cast<std::int64_t>(kMaxSeconds));
  }
  return static_cast<std::uint32_t>(seconds * 1000);
}

}  // namespace cv
