#include "download/call_worker.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

namespace cv {

bool CallWorker::MakeThread() {
  if (m_thread) return true;
  m_shared = std::make_shared<Shared>();
  try {
    m_thread = Thread::Start([shared = m_shared] { Loop(shared); });
  } catch (const std::system_error&) {
    m_shared.reset();
    return false;
  }
  return true;
}

bool CallWorker::Start(std::function<void()> job) {
  if (!MakeThread()) return false;
  {
    std::lock_guard<Mutex> lock(m_shared->mutex);
    m_shared->job = std::move(job);
    m_shared->busy = true;
  }
  m_shared->cv.notify_all();
  return true;
}

bool CallWorker::Wait(std::uint32_t ms) {
  if (!m_shared) return true;
  std::unique_lock<Mutex> lock(m_shared->mutex);
  return m_shared->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !m_shared->busy; });
}

bool CallWorker::Busy() {
  if (!m_shared) return false;
  std::lock_guard<Mutex> lock(m_shared->mutex);
  return m_shared->busy;
}

void CallWorker::Abandon() {
  if (!m_thread) return;
  bool busy = false;
  {
    std::lock_guard<Mutex> lock(m_shared->mutex);
    m_shared->quit = true;
    busy = m_shared->busy;
  }
  m_shared->cv.notify_all();
  // A call in hand may wait on the network past every time-out of ours: its
  // thread holds the shared state and what the job holds, and goes on alone.
  if (busy) {
    m_thread.LetGo();
  } else {
    m_thread.Join();
  }
  m_shared.reset();
}

void CallWorker::Loop(std::shared_ptr<Shared> s) {
  std::unique_lock<Mutex> lock(s->mutex);
  for (;;) {
    s->cv.wait(lock, [&] { return s->quit || s->job; });
    if (!s->job) return;  // quit while idle
    std::function<void()> job = std::move(s->job);
    s->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is let go on this thread
    lock.lock();
    s->busy = false;
    s->cv.notify_all();
    if (s->quit) return;
  }
}

}  // namespace cv
