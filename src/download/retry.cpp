#include "download/retry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "platform/sync.h"

namespace cv {

namespace {

// The ceilings of the waits after the 1st, 2nd, ... transient failure
// without progress; every later one waits up to the last.
constexpr std::uint32_t kBaseWaitsMs[] = {1000, 2000, 4000, 8000, 16000, 30000};
constexpr std::size_t kBaseWaitCount = sizeof(kBaseWaitsMs) / sizeof(kBaseWaitsMs[0]);

}  // namespace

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

RetrySchedule RetrySchedule::OfTries(std::function<double()> draw, unsigned tries) {
  const std::uint64_t patience = static_cast<std::uint64_t>(tries) * kMaxRetryAfterMs;
  RetrySchedule schedule(std::move(draw),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(patience, UINT32_MAX)));
  schedule.m_maxTries = tries;
  return schedule;
}

std::optional<std::uint32_t> RetrySchedule::NextWait(std::uint32_t nowMs, const RequestFailure& failure) {
  if (m_maxTries != 0 && ++m_tries >= m_maxTries) return std::nullopt;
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
    std::optional<std::mt19937> engine;  // seeded at the first draw
    std::uniform_real_distribution<double> unit{0.0, 1.0};
  };
  auto generator = std::make_shared<Generator>();
  return [generator]() {
    std::lock_guard<Mutex> hold(generator->lock);
    if (!generator->engine) generator->engine.emplace(std::random_device{}());
    double d = generator->unit(*generator->engine);
    // uniform_real_distribution may return its upper bound through rounding.
    if (d >= 1.0) d = 0.0;
    return d;
  };
}

RetryEnd RetryLoop(RetrySchedule& schedule, const RetryAttempt& attempt, const RetryWait& wait,
                   const RetryClock& now) {
  for (;;) {
    const std::optional<RequestFailure> failure = attempt();
    if (!failure) return RetryEnd::Done;
    if (!failure->transient || !wait) return RetryEnd::Failed;
    const std::optional<std::uint32_t> next = schedule.NextWait(now(), *failure);
    if (!next) return RetryEnd::Failed;
    if (!wait(*next)) return RetryEnd::Stopped;
  }
}

}  // namespace cv
