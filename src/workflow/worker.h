// Worker threads of the downloader: the update check and the download.
//
// A Worker runs one function on its own thread, counted in a WorkerGroup
// (the session's), so that the close command can wait for all of them. Its
// handle can be waited for (the download waits for the check that a folder
// choice started) and is released without stopping the thread. The close
// command stops workers cooperatively: it sets the session's StopRequest, and
// each worker calls Check() on it before its next window, file or network
// step, which ends it there.
//
// Workers never end the program: what ends it because of a worker is a
// finish function handed to the user-interface thread
// (IMainWindowSurface::RunOnUiThread). An exception that reaches a worker's
// top is caught there, logged, and handed to the worker's failure handler;
// the program goes on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include "platform/sync.h"

namespace cv {

// Thrown by StopRequest::Check() when the program is ending; caught at the top of the worker.
struct WorkerStopped {};

// The request to the workers to stop: set once by the close command, read by
// every worker.
class StopRequest {
 public:
  void Request() { m_stop.store(true); }
  bool Requested() const { return m_stop.load(); }
  // Ends the calling worker when the stop has been requested.
  void Check() const {
    if (Requested()) throw WorkerStopped{};
  }

 private:
  std::atomic<bool> m_stop{false};
};

// The workers started so far that have not ended, including those started
// by other workers.
class WorkerGroup {
 public:
  // Waits for every worker of the group to end (tests).
  void WaitForAll();
  // Waits at most `milliseconds` for every worker to end; true when none runs.
  bool WaitForAllFor(unsigned milliseconds);

 private:
  friend class Worker;
  void Add();
  void Remove();

  Mutex m_mutex;
  ConditionVariable m_cv;
  int m_running = 0;
};

class Worker {
 public:
  // Runs when an exception other than WorkerStopped has left the body; on
  // the worker's thread, itself guarded.
  using FailureHandler = std::function<void()>;

  // Starts `body` on a new thread at once; null when no thread can be made.
  static std::shared_ptr<Worker> Start(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure = {});
  // Makes the thread, but the body waits for Go(); null when no thread can be
  // made. The caller then does what must come before the body (log a letter,
  // keep the handle) knowing the worker exists.
  static std::shared_ptr<Worker> Prepare(WorkerGroup& group, std::function<void()> body,
                                         FailureHandler onFailure = {});
  void Go();

  // Waits until the body has returned (or ended by a stop).
  void Wait();
  bool Done() const;

 private:
  Worker() = default;
  mutable Mutex m_mutex;
  ConditionVariable m_doneCv;
  bool m_go = false;
  bool m_done = false;
};

// Where the download worker parks until the start command wakes it.
// A wake that arrives while the worker is not parked has no effect.
class ParkGate {
 public:
  // `stop` releases a parked worker when requested (ReleaseForStop).
  explicit ParkGate(const StopRequest& stop) : m_stop(stop) {}
  // Blocks until Wake() or until the workers are asked to stop.
  void Park();
  // Wakes the parked worker; returns false when none was parked.
  bool Wake();
  // Releases a parked worker because the program is ending.
  void ReleaseForStop();
  bool Parked() const;

 private:
  const StopRequest& m_stop;
  mutable Mutex m_mutex;
  ConditionVariable m_cv;
  bool m_parked = false;
  bool m_woken = false;
};

}  // namespace cv
