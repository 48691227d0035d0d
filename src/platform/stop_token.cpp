#include "platform/stop_token.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace cv {

StopToken::StopToken(StopToken& outer) : m_outer(&outer) {
  std::lock_guard<Mutex> lock(outer.m_mutex);
  outer.m_inner.push_back(this);
}

StopToken::~StopToken() {
  if (!m_outer) return;
  std::lock_guard<Mutex> lock(m_outer->m_mutex);
  auto& inner = m_outer->m_inner;
  inner.erase(std::remove(inner.begin(), inner.end(), this), inner.end());
}

void StopToken::Request() {
  m_set.store(true);
  std::lock_guard<Mutex> lock(m_mutex);
  m_changed.notify_all();
  // Under this token's mutex: an inner token cannot go meanwhile.
  for (const StopToken* inner : m_inner) inner->Wake();
}

void StopToken::Wake() const {
  // Taken between a waiter's look at the request and its sleep, never
  // during: a waiter that has looked is asleep, and wakes.
  std::lock_guard<Mutex> lock(m_mutex);
  m_changed.notify_all();
}

void StopToken::Clear() { m_set.store(false); }

bool StopToken::Requested() const { return m_set.load() || OuterRequested(); }

bool StopToken::OuterRequested() const { return m_outer && m_outer->Requested(); }

bool StopToken::WaitFor(std::uint32_t ms) const {
  std::unique_lock<Mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Requested(); });
}

}  // namespace cv
