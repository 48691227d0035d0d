// The worker thread of one transport: runs the transport's blocking calls
// one at a time, so that the caller can wait for a call no longer than it
// chooses. A call still running when the caller gives up is left to the
// thread (Thread::LetGo), which ends by itself once the call returns;
// whatever the call uses it must hold itself (shared ownership), since the
// caller goes on without it. An idle thread is joined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include "platform/sync.h"
#include "platform/thread.h"

namespace cv {

class CallWorker {
 public:
  CallWorker() = default;
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;
  ~CallWorker() { Abandon(); }

  // Makes the thread, idle, unless it runs; false when it cannot be made.
  bool MakeThread();

  // Starts a job on the idle worker; false when no thread can be made.
  bool Start(std::function<void()> job);

  // Waits up to `ms` for the job in hand; true when none is running (any more).
  bool Wait(std::uint32_t ms);

  bool Busy();

  // Ends the thread: joined when idle, left to finish its job and end by
  // itself when busy. The next job gets a new thread.
  void Abandon();

 private:
  // What the thread and the worker share; the thread keeps it alive after
  // an Abandon while its job runs.
  struct Shared {
    Mutex mutex;
    ConditionVariable cv;
    std::function<void()> job;  // guarded by mutex
    bool busy = false;          // guarded by mutex
    bool quit = false;          // guarded by mutex
  };

  static void Loop(std::shared_ptr<Shared> s);

  std::shared_ptr<Shared> m_shared;
  Thread m_thread;
};

}  // namespace cv
