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
// is shown. A schedule may also end after a count of tries in all
// (OfTries), whatever data they brought. Time is a tick count in
// milliseconds handed in by the caller (wrapping as GetTickCount does), and
// the draw is handed in too, so both can be fixed in tests.
//
// RetryLoop is the one loop of tries over a schedule: every request or
// transfer that is tried again goes through it, with its own try, its own
// wait (which also says when to stop) and its own clock.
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

  // At most `tries` tries in all, counted whether or not they brought data;
  // the patience is long enough for every wait of them at its longest, so
  // that only a try that itself ran long ends them sooner.
  static RetrySchedule OfTries(std::function<double()> draw, unsigned tries);

  // After a transient failure at tick `nowMs`: how long to wait before the
  // next try; nothing when the schedule gives up (the count of tries is
  // reached, or the failures without data have gone on for the patience, or
  // would before the wait ends). Asked once after every failed try. A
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
  unsigned m_maxTries = 0;          // tries in all; 0: the patience alone ends them
  unsigned m_tries = 0;             // failed tries so far
  unsigned m_failures = 0;          // transient failures since the last progress
  std::uint32_t m_firstFailureMs = 0;  // when the first of them came
};

// A draw for RetrySchedule from a generator of the program's own, seeded
// once per schedule, at its first draw (a schedule that never waits costs
// no generator).
std::function<double()> RandomDraw();

// One try of a request or transfer: nothing when it did not fail (it
// succeeded, or ended in a way of its own that the caller reads from its
// result), else how it failed.
using RetryAttempt = std::function<std::optional<RequestFailure>()>;

// Waits `ms` milliseconds before the next try; false when the caller must
// stop instead (the program is ending, a pause): then no more tries.
using RetryWait = std::function<bool(std::uint32_t ms)>;

// The schedule's tick at which the try just made ended.
using RetryClock = std::function<std::uint32_t()>;

enum class RetryEnd {
  Done,     // the last try did not fail
  Failed,   // its failure stands: a permanent one, or the schedule gave up
  Stopped,  // a wait returned false
};

// Makes tries with `attempt` until one does not fail, one fails for good,
// `schedule` gives up after a transient failure (asked at the tick `now`
// gives), or `wait` (handed the schedule's wait before each next try)
// returns false. No `wait`: one try. Never sleeps by itself.
RetryEnd RetryLoop(RetrySchedule& schedule, const RetryAttempt& attempt, const RetryWait& wait,
                   const RetryClock& now);

}  // namespace cv
