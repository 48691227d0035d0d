// Which failures of a request are worth another try, and when to try again.
//
// A transient failure is one that the same request may well not meet a
// moment later: no connection (refused, reset, no answer in time), a
// connection that dropped or fell silent in the middle of a body, a
// transfer below the stall floor, and the statuses 408, 429, 500, 502, 503
// and 504. Everything else is permanent: another status (403, 404, 410, ...),
// a 416 or a wrong range that persists, another size than the one expected,
// anything about the local file.
//
// RetrySchedule spaces the tries of one request (or of one file's transfer)
// after transient failures: waits of 1, 2, 4, 8, 16 and then 30 s, each
// drawn at random between none and that ("full jitter", so that many
// players cut off together do not come back together), or the Retry-After
// the answer named (at most kMaxRetryAfterMs). A try that received data
// starts the count again. Once the failures have gone on for kPatienceMs
// without a try that received data, the schedule gives up and the failure
// is shown. Time is a tick count in milliseconds handed in by the caller
// (wrapping as GetTickCount does), and the draw is handed in too, so both
// can be fixed in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace cv {

// What ended a failed request (or transfer), as the caller needs it to
// decide whether and when to try again.
struct RequestFailure {
  bool transient = false;
  std::uint32_t status = 0;  // the answer's HTTP status; 0 when there was no answer (or it broke off)
  // The answer's Retry-After, in milliseconds from when it came (given as
  // seconds, or as an HTTP date taken against the answer's Date, or the
  // system's clock when it has none), at most kMaxRetryAfterMs.
  std::optional<std::uint32_t> retryAfterMs;
  bool receivedData = false;  // body bytes reached the file before the failure
};

// Whether an HTTP status that ends a request is worth another try.
bool IsTransientStatus(std::uint32_t status);

class RetrySchedule {
 public:
  static constexpr std::uint32_t kPatienceMs = 60 * 1000;
  static constexpr std::uint32_t kMaxRetryAfterMs = 60 * 1000;

  // `draw`: a number in [0, 1), uniformly at random (the jitter).
  explicit RetrySchedule(std::function<double()> draw, std::uint32_t patienceMs = kPatienceMs);

  // After a transient failure at tick `nowMs`: how long to wait before the
  // next try; nothing when the schedule gives up (the failures without data
  // have gone on for the patience, or would before the wait ends). A
  // failure with receivedData counts as progress first (as Progressed). The
  // wait is drawn from the step's (1, 2, 4, 8, 16, then 30 s); a Retry-After
  // replaces it as the server named it, also when shorter (the server knows
  // its load), at most kMaxRetryAfterMs.
  std::optional<std::uint32_t> NextWait(std::uint32_t nowMs, const RequestFailure& failure);

  // A try brought data: the next failure waits from the start of the count again.
  void Progressed();

 private:
  std::function<double()> m_draw;
  std::uint32_t m_patienceMs;
  unsigned m_failures = 0;          // transient failures since the last progress
  std::uint32_t m_firstFailureMs = 0;  // when the first of them came
};

// A draw for RetrySchedule from a generator of the program's own, seeded once per schedule.
std::function<double()> RandomDraw();

}  // namespace cv
