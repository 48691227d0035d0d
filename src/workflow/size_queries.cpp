#include "workflow/size_queries.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "workflow/services.h"
#include "download/retry.h"
#include "platform/debug_log.h"
#include "platform/stop_token.h"
#include "platform/sync.h"

namespace cv {

SizeQueries::SizeQueries(std::vector<std::wstring> urls, ISystemServices& sys, const StopToken& stop)
    : m_urls(std::move(urls)),
      m_sys(sys),
      m_stop(stop),
      m_results(m_urls.size()),
      m_deadline(std::chrono::steady_clock::now() + kDeadlineMs) {
  m_threads.reserve(kSizeQuerySlots);
}

SizeQueries::~SizeQueries() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_quit = true;
  }
  m_cv.notify_all();
  for (Thread& t : m_threads) t.Join();
}

void SizeQueries::Ask(std::size_t i) {
  bool startSlot = false;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_pending.push_back(i);
    startSlot = m_pending.size() > m_idle && m_threads.size() < kSizeQuerySlots && !m_cannotStart;
    if (startSlot) ++m_alive;
  }
  m_cv.notify_all();
  if (!startSlot) return;
  try {
    m_threads.push_back(Thread::Start([this] { Slot(); }));
  } catch (const std::system_error&) {
    // The slots made so far (or the check thread) do the rest.
    std::lock_guard<Mutex> lock(m_mutex);
    --m_alive;
    m_cannotStart = true;
  }
}

std::optional<std::uint64_t> SizeQueries::Get(std::size_t i) {
  Result result;
  {
    std::unique_lock<Mutex> lock(m_mutex);
    while (!m_results[i].done && m_alive > 0 && !PastDeadline()) {
      lock.unlock();
      m_stop.Check();
      lock.lock();
      m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_results[i].done || m_alive == 0; });
    }
    if (!m_results[i].done) {
      // No slot is left to ask (none could be made): the check thread asks,
      // unless the time for the sizes is over.
      m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), i), m_pending.end());
      if (PastDeadline()) return std::nullopt;
      lock.unlock();
      m_stop.Check();
      result = Query(Own(), i);
      if (result.size || !result.failure.transient) return result.size;
      lock.lock();
    } else {
      result = m_results[i];
    }
    if (result.size || !result.failure.transient) return result.size;
    // Worth another try: once every other query is done, this one goes again alone.
    while (!(m_pending.empty() && m_idle == m_alive) && !PastDeadline()) {
      lock.unlock();
      m_stop.Check();
      lock.lock();
      m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_pending.empty() && m_idle == m_alive; });
    }
  }
  // The first try is the one just answered; the others are the check thread's own.
  RetrySchedule schedule = RetrySchedule::OfTries(RandomDraw(), kMaxTries);
  bool first = true;
  const RetryAttempt attempt = [&]() -> std::optional<RequestFailure> {
    if (!std::exchange(first, false)) result = Query(Own(), i);
    if (result.size) return std::nullopt;
    return result.failure;
  };
  // The schedule counts from when the answer came: the time spent waiting
  // for the other queries is part of the wait, which is at most kMaxRetryWaitMs.
  const RetryWait wait = [&](std::uint32_t ms) {
    const std::uint32_t capped = std::min(ms, kMaxRetryWaitMs);
    const std::uint32_t waited = m_sys.TickCount() - result.answeredTick;
    if (waited < capped) m_sys.SleepUnlessStopped(capped - waited, m_stop);
    m_stop.Check();
    return !PastDeadline();
  };
  RetryLoop(schedule, attempt, wait, [&result] { return result.answeredTick; });
  return result.size;
}

IHttpTransport& SizeQueries::Own() {
  if (!m_own) m_own = m_sys.MakeTransport();
  return *m_own;
}

SizeQueries::Result SizeQueries::Query(IHttpTransport& transport, std::size_t i) {
  // A failed query gives this entry the size 0, never a size left over from another.
  constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t size = kUnknown;
  Result r;
  const TransferResult asked = QueryRemoteSize(transport, m_urls[i], size, &m_head);
  r.failure = asked.failure;
  if (asked.Ok()) {
    if (size != kUnknown) {
      r.size = size;
      r.failure = RequestFailure{};
      return r;
    }
    r.failure.transient = false;  // an answer without a length: asking again brings the same
  }
  r.answeredTick = m_sys.TickCount();
  return r;
}

std::optional<std::size_t> SizeQueries::Next() {
  std::unique_lock<Mutex> lock(m_mutex);
  ++m_idle;
  m_cv.wait(lock, [&] { return m_quit || !m_pending.empty(); });
  --m_idle;
  if (m_quit || m_stop.Requested() || PastDeadline()) return std::nullopt;
  const std::size_t i = m_pending.front();
  m_pending.pop_front();
  return i;
}

void SizeQueries::Slot() {
  try {
    std::unique_ptr<IHttpTransport> transport = m_sys.MakeTransport();
    while (std::optional<std::size_t> i = Next()) {
      Result r;
      try {
        r = Query(*transport, *i);
      } catch (const std::exception& x) {
        DebugLog(std::string("a size query failed unexpectedly: ") + x.what());
      }
      r.done = true;
      std::lock_guard<Mutex> lock(m_mutex);
      m_results[*i] = r;
      m_cv.notify_all();
    }
  } catch (const std::exception& x) {
    DebugLog(std::string("a size query slot ended unexpectedly: ") + x.what());
  }
  std::lock_guard<Mutex> lock(m_mutex);
  --m_alive;
  m_cv.notify_all();
}

}  // namespace cv
