#include "download/retry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "platform/sync.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// The ceilings of the waits after the 1st, 2nd, ... transient failure
// without progress; every later one waits up to the last.
constexpr std::uint32_t kBaseWaitsMs[] = {1000, 2000, 4000, 8000, 16000, 30000};
constexpr std::size_t kBaseWaitCount = sizeof(kBaseWaitsMs) / sizeof(kBaseWaitsMs[0]);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

unsigned Number(std::string_view s) {
  unsigned v = 0;
  for (const char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

}  // namespace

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
      if (hour || token.size() != 8 || token[2] != ':' || token[5] != ':') return std::nullopt;
      const std::string_view h = token.substr(0, 2), m = token.substr(3, 2), s = token.substr(6, 2);
      if (!AllDigits(h) || !AllDigits(m) || !AllDigits(s)) return std::nullopt;
      hour = Number(h);
      minute = Number(m);
      second = Number(s);
      continue;
    }
    if (AllDigits(token)) {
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
    for (const std::string_view d : kDays) known = known || EqualsNoCase(token, d);
    if (!known) return std::nullopt;
  }
  if (!month || !day || !year || !hour) return std::nullopt;
  unsigned y = *year;
  if (twoDigitYear) y += y < 70 ? 2000 : 1900;
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day < 1 || *day > kMonthDays[*month - 1] || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return DaysFromCivil(y, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool IsTransientStatus(std::uint32_t status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

RetrySchedule::RetrySchedule(std::function<double()> draw, std::uint32_t patienceMs)
    : m_draw(std::move(draw)), m_patienceMs(patienceMs) {}

std::optional<std::uint32_t> RetrySchedule::NextWait(std::uint32_t nowMs, const RequestFailure& failure) {
  // A try that brought data before it failed was progress: the count starts again with it.
  if (failure.receivedData) Progressed();
  if (m_failures == 0) m_firstFailureMs = nowMs;
  const std::uint32_t base = kBaseWaitsMs[std::min<std::size_t>(m_failures, kBaseWaitCount - 1)];
  ++m_failures;

  // Ticks wrap like GetTickCount: the unsigned difference is the time passed.
  const std::uint32_t elapsed = nowMs - m_firstFailureMs;
  if (elapsed >= m_patienceMs) return std::nullopt;

  double d = m_draw ? m_draw() : 0.0;
  if (!(d >= 0.0)) d = 0.0;  // also NaN
  if (d > 1.0) d = 1.0;
  auto wait = static_cast<std::uint32_t>(d * static_cast<double>(base));
  wait = std::min(wait, base);
  // The server named its own wait: taken as it is (a server that names a
  // shorter one than the jitter would have drawn knows its load better),
  // never longer than kMaxRetryAfterMs.
  if (failure.retryAfterMs) wait = std::min(*failure.retryAfterMs, kMaxRetryAfterMs);

  // A wait that would end past the patience gives up now instead of
  // keeping the user waiting for a try that would come too late.
  if (static_cast<std::uint64_t>(elapsed) + wait > m_patienceMs) return std::nullopt;
  return wait;
}

void RetrySchedule::Progressed() {
  m_failures = 0;
  m_firstFailureMs = 0;
}

std::function<double()> RandomDraw() {
  // Each draw function owns its generator; the mutex keeps a draw function
  // that is copied to another thread by mistake from corrupting it.
  struct Generator {
    Mutex lock;
    std::mt19937 engine{std::random_device{}()};
    std::uniform_real_distribution<double> unit{0.0, 1.0};
  };
  auto generator = std::make_shared<Generator>();
  return [generator]() {
    std::lock_guard<Mutex> hold(generator->lock);
    double d = generator->unit(generator->engine);
    // uniform_real_distribution may return its upper bound through rounding.
    if (d >= 1.0) d = 0.0;
    return d;
  };
}

}  // namespace cv
