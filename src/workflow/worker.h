// Worker threads of the downloader: the update check and the download.
//
// A Worker runs one function on its own thread. Its handle can be waited for
// (the download waits for the check that a folder choice started) and is
// released without stopping the thread. The close command stops workers
// cooperatively: it sets g_stopWorkers, and each worker calls CheckStop()
// before its next window, file or network step, which ends it there.
//
// Workers never end the program: what ends it because of a worker is handed
// to the user-interface thread (IMainWindowSurface::EndProgram,
// RunStartCommand). An exception that reaches a worker's top is caught there,
// logged, and handed to the worker's failure handler; the program goes on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace cv {

// Thrown by CheckStop() when the program is ending; caught at the top of the worker.
struct WorkerStopped {};

// Ends the calling worker when the close command has asked the workers to stop.
void CheckStop();

class Worker {
 public:
  // Runs when an exception other than WorkerStopped has left the body; on
  // the worker's thread, itself guarded.
  using FailureHandler = std::function<void()>;

  // Starts `body` on a new thread at once; null when no thread can be made.
  static std::shared_ptr<Worker> Start(std::function<void()> body, FailureHandler onFailure = {});
  // Makes the thread, but the body waits for Go(); null when no thread can be
  // made. The caller then does what must come before the body (log a letter,
  // keep the handle) knowing the worker exists.
  static std::shared_ptr<Worker> Prepare(std::function<void()> body, FailureHandler onFailure = {});
  void Go();

  // Waits until the body has returned (or ended by CheckStop).
  void Wait();
  bool Done() const;

  // Tests: waits for every worker started so far, including those that
  // started others, to end.
  static void WaitForAll();
  // Waits at most `milliseconds` for every worker to end; true when none runs.
  static bool WaitForAllFor(unsigned milliseconds);

 private:
  Worker() = default;
  mutable std::mutex m_mutex;
  std::condition_variable m_doneCv;
  bool m_go = false;
  bool m_done = false;
};

// Where the download worker parks until the start command wakes it.
// A wake that arrives while the worker is not parked has no effect.
class ParkGate {
 public:
  // Blocks until Wake() or until the workers are asked to stop.
  void Park();
  // Wakes the parked worker; returns false when none was parked.
  bool Wake();
  // Releases a parked worker because the program is ending.
  void ReleaseForStop();
  bool Parked() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_parked = false;
  bool m_woken = false;
};

extern ParkGate g_downloadGate;

}  // namespace cv

#include "platform/shared_value.h"

namespace cv {

// The running download worker, and the check last started by the folder choice.
extern SharedValue<std::shared_ptr<Worker>> g_downloadThread;
extern SharedValue<std::shared_ptr<Worker>> g_checkThread;

}  // namespace cv
