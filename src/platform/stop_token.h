// A request to stop, set by one thread and read by every other: the
// program's end (set once, by the close command) and the pause of the
// download's transfers (set by the pause press or a failed file, cleared by
// the press that resumes). A token may sit inside an outer one: the pause
// inside the program's end, so that whatever asks the pause whether to stop
// also stops when the program ends.
//
// Waiting. WaitFor sleeps up to a time and returns at once when the token
// is stopped, so that a wait before another try never holds up a stop. A
// loop that must end at a stop calls Check() between its steps, which throws
// WorkerStopped, caught at the top of the worker (workflow/worker.h).
//
// Threads. Every call may come from any thread. An inner token is made
// after its outer one and destroyed before it (both the session's members).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sync.h"

namespace cv {

// Thrown by StopToken::Check() when the token is stopped.
struct WorkerStopped {};

class StopToken {
 public:
  StopToken() = default;
  // Stopped, too, while `outer` is.
  explicit StopToken(StopToken& outer);
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;
  ~StopToken();

  // Stops the token (and every token inside it); wakes every WaitFor.
  void Request();
  // Takes back this token's own request; an outer one's stays.
  void Clear();
  // This token's request, or its outer one's.
  bool Requested() const;
  // The outer token's request alone (false without one): the pause asked
  // whether the program ends.
  bool OuterRequested() const;
  // Throws WorkerStopped when the token is stopped.
  void Check() const {
    if (Requested()) throw WorkerStopped{};
  }
  // Waits `ms` milliseconds, or less when the token is stopped meanwhile
  // (not at all when it already is); true when it is stopped.
  bool WaitFor(std::uint32_t ms) const;

 private:
  // Wakes this token's waiters (an outer token was stopped).
  void Wake() const;

  std::atomic<bool> m_set{false};
  StopToken* const m_outer = nullptr;
  mutable Mutex m_mutex;
  mutable ConditionVariable m_changed;
  std::vector<StopToken*> m_inner;  // guarded by m_mutex
};

}  // namespace cv
