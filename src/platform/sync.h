// A mutex and a condition variable for threads that hand work to each other
// many times a second (a transfer and its network call, a transfer and its
// hashing thread, the transfers and their worker).
//
// Elsewhere they are std::mutex and std::condition_variable. On Windows they
// are the system's slim reader/writer lock and condition variable: MinGW's
// std types go through winpthreads, whose every wake-up is a kernel object's
// round trip (under Wine, through wineserver), and whose notify waits for the
// woken thread: a hand-over through them costs several times one through
// these (README, Benchmarks).
//
// Both are used as their std counterparts are: Mutex with std::lock_guard
// and std::unique_lock, ConditionVariable with a std::unique_lock<Mutex>.
// Neither can be copied or moved.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace cv {

#if defined(_WIN32)

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class ConditionVariable;
  void* m_lock = nullptr;  // an SRWLOCK, whose initial state is all zero
};

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notify_one();
  void notify_all();

  // Returns when notified, or spuriously, as std::condition_variable::wait may.
  void wait(std::unique_lock<Mutex>& lock) { Sleep(*lock.mutex(), kForever); }

  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) Sleep(*lock.mutex(), kForever);
  }

  // True when `ready` holds, false when `wait` passed without it.
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> wait, Predicate ready) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline = steady_clock::now() + std::chrono::ceil<steady_clock::duration>(wait);
    while (!ready()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return ready();
      Sleep(*lock.mutex(), static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(left.count(), kLongest)));
    }
    return true;
  }

  // Without a predicate: returns when notified, when `wait` has passed, or
  // spuriously, as std::condition_variable::wait_for may.
  template <class Rep, class Period>
  void wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> wait) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (ms > 0) Sleep(*lock.mutex(), static_cast<std::uint32_t>(std::min<decltype(ms)>(ms, kLongest)));
  }

 private:
  static constexpr std::uint32_t kForever = 0xFFFFFFFFu;  // INFINITE
  static constexpr std::int64_t kLongest = 0x7FFFFFFF;    // one sleep's longest wait, ms
  // Releases `held`, sleeps until woken or `ms` passed, takes `held` again.
  void Sleep(Mutex& held, std::uint32_t ms);

  void* m_variable = nullptr;  // a CONDITION_VARIABLE, whose initial state is all zero
};

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace cv
