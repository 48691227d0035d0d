// Threads made ahead that run one job at a time each. Under Wine a new
// thread costs milliseconds of processor time (most of it its first pages
// faulted in; README, Benchmarks), so a task that starts several threads at
// once (a patch update: its search, hashing and fetching threads) takes them
// from a pool that was filled while nothing else ran, and a thread goes back
// to the pool when its job ends.
//
// Threads: every call may come from any thread. A job's handle (PooledJob)
// belongs to whoever started it; Join waits for the job to end, not for the
// thread, which then waits for the next job. The pool ends its threads when
// it is destroyed: it outlives the jobs it runs and the handles it gave out
// (should a job still run then, its threads are let go: Thread::LetGo).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"

namespace cv {

class PooledJob;

class ThreadPool {
 public:
  ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Makes threads until `count` are idle, as many as were missing at the
  // call (fewer when no more can be made).
  void Reserve(std::size_t count);
  // Threads waiting for a job.
  std::size_t Idle() const;
  // Runs `job` on an idle thread, else on a new one. Throws
  // std::system_error when no thread can be had, as std::thread does.
  PooledJob Run(std::function<void()> job);

 private:
  friend class PooledJob;
  struct JobState;
  struct Shared;
  static void Loop(Shared& shared);
  static void RunJob(Shared& shared, JobState& job);
  void AddThread(std::shared_ptr<JobState> first);

  std::shared_ptr<Shared> m_shared;
  Mutex m_threadsMutex;
  std::vector<Thread> m_threads;  // guarded by m_threadsMutex
};

// A job started on a pool: joined as a std::thread is (and by its
// destructor, if still joinable).
class PooledJob {
 public:
  PooledJob() = default;
  PooledJob(PooledJob&&) noexcept = default;
  PooledJob& operator=(PooledJob&& other) noexcept {
    if (this != &other) {
      Join();
      m_state = std::move(other.m_state);
    }
    return *this;
  }
  ~PooledJob() { Join(); }

  bool Joinable() const { return m_state != nullptr; }
  // Waits until the job has ended and everything it held is let go.
  void Join();

 private:
  friend class ThreadPool;
  explicit PooledJob(std::shared_ptr<ThreadPool::JobState> state) : m_state(std::move(state)) {}
  std::shared_ptr<ThreadPool::JobState> m_state;
};

}  // namespace cv
