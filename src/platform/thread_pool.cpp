#include "platform/thread_pool.h"

#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace cv {

struct ThreadPool::JobState {
  std::function<void()> job;  // the running thread's
  Mutex mutex;
  ConditionVariable ended;
  bool done = false;  // guarded by mutex
};

struct ThreadPool::Shared {
  Mutex mutex;
  ConditionVariable changed;
  std::deque<std::shared_ptr<JobState>> queue;  // guarded by mutex
  // Guarded by mutex: threads waiting for a job or about to, counted
  // before they are made, so that a job queued meanwhile is theirs.
  std::size_t idle = 0;
  bool quit = false;  // guarded by mutex
};

ThreadPool::ThreadPool() : m_shared(std::make_shared<Shared>()) {}

ThreadPool::~ThreadPool() {
  std::lock_guard<Mutex> threads(m_threadsMutex);
  bool busy = false;
  {
    std::lock_guard<Mutex> lock(m_shared->mutex);
    m_shared->quit = true;
    busy = m_shared->idle < m_threads.size();
  }
  m_shared->changed.notify_all();
  // A job still running belongs to a task that outlived the pool (a worker
  // the closing program let go): its thread ends by itself after it, holding
  // what it shares with the pool (Thread::LetGo); nothing waits for it here.
  for (Thread& t : m_threads) {
    if (busy) {
      t.LetGo();
    } else {
      t.Join();
    }
  }
}

void ThreadPool::RunJob(Shared& s, JobState& job) {
  job.job();
  job.job = nullptr;  // what the job holds is let go before it counts as ended
  {
    // Idle before the job counts as ended: a job started right after a
    // join finds this thread.
    std::lock_guard<Mutex> lock(s.mutex);
    ++s.idle;
  }
  {
    std::lock_guard<Mutex> lock(job.mutex);
    job.done = true;
  }
  job.ended.notify_all();
}

void ThreadPool::Loop(Shared& s) {
  std::unique_lock<Mutex> lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return s.quit || !s.queue.empty(); });
    // Jobs queued before the end still run: their handles wait for them.
    if (s.queue.empty()) return;
    std::shared_ptr<JobState> job = std::move(s.queue.front());
    s.queue.pop_front();
    --s.idle;
    lock.unlock();
    RunJob(s, *job);
    job.reset();
    lock.lock();
  }
}

void ThreadPool::AddThread(std::shared_ptr<JobState> first) {
  const bool idle = first == nullptr;
  if (idle) {
    std::lock_guard<Mutex> lock(m_shared->mutex);
    ++m_shared->idle;
  }
  try {
    std::lock_guard<Mutex> threads(m_threadsMutex);
    // Room first: a thread once made is always kept, and so joined.
    m_threads.reserve(m_threads.size() + 1);
    m_threads.push_back(Thread::Start([shared = m_shared, first = std::move(first)]() mutable {
      // A thread made for a job counts as idle once that has ended; one
      // made idle was counted before it was made.
      if (first) {
        RunJob(*shared, *first);
        first.reset();
      }
      Loop(*shared);
    }));
  } catch (const std::system_error&) {
    if (idle) {
      std::lock_guard<Mutex> lock(m_shared->mutex);
      --m_shared->idle;
    }
    throw;
  }
}

void ThreadPool::Reserve(std::size_t count) {
  // Counted once: jobs that take threads meanwhile do not make it make more.
  for (std::size_t idle = Idle(); idle < count; ++idle) {
    try {
      AddThread(nullptr);
    } catch (const std::system_error&) {
      return;
    }
  }
}

std::size_t ThreadPool::Idle() const {
  std::lock_guard<Mutex> lock(m_shared->mutex);
  return m_shared->idle;
}

PooledJob ThreadPool::Run(std::function<void()> job) {
  auto state = std::make_shared<JobState>();
  state->job = std::move(job);
  {
    std::unique_lock<Mutex> lock(m_shared->mutex);
    if (m_shared->idle > m_shared->queue.size()) {
      m_shared->queue.push_back(state);
      lock.unlock();
      m_shared->changed.notify_one();
      return PooledJob(state);
    }
  }
  AddThread(state);
  return PooledJob(state);
}

void PooledJob::Join() {
  if (!m_state) return;
  {
    std::unique_lock<Mutex> lock(m_state->mutex);
    m_state->ended.wait(lock, [&] { return m_state->done; });
  }
  m_state.reset();
}

}  // namespace cv
