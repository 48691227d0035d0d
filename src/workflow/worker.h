// Worker threads of the downloader: the update check and the download.
//
// A Worker runs one function on its own thread (platform/thread.h), counted
// in a WorkerGroup (the session's), which owns the thread: it joins the
// threads of workers that have ended, and so the close command can wait for
// all of them. A worker's handle can be waited for (the download waits for
// the check that a folder choice started) and is released without stopping
// the thread. The close command stops workers cooperatively: it sets the
// session's stop token, and each worker calls Check() on it before its next
// window, file or network step, which ends it there (WorkerStopped).
//
// Workers never end the program: what ends it because of a worker is a
// finish function handed to the user-interface thread
// (IMainWindowSurface::RunOnUiThread). An exception that reaches a worker's
// top is caught there, logged, and handed to the worker's failure handler;
// the program goes on.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/stop_token.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace cv {

class Worker;

// The workers started so far that have not ended, including those started
// by other workers, and the threads of those not yet joined. Any thread.
class WorkerGroup {
 public:
  WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  // Joins every thread the group still owns (tests wait for all first; the
  // program's close lets go of those it did not see end).
  ~WorkerGroup();

  // Waits for every worker of the group to end, and joins their threads (tests).
  void WaitForAll();
  // Waits at most `milliseconds` for every worker to end; true when none
  // runs (their threads are joined then).
  bool WaitForAllFor(unsigned milliseconds);
  // The close command's last step, once its wait for the workers is over:
  // the threads of workers that have ended are joined, and those of workers
  // still running (stuck in a call that no time-out of ours cuts) are let
  // go (Thread::LetGo). They use the session, which lives until the process
  // ends: the close command ends it next (ExitReport). Let-go workers are
  // still counted until they end.
  void LetGoRunning();

 private:
  friend class Worker;
  struct State;
  // Hands the group a worker whose thread is made; joins those that have ended.
  void Own(std::shared_ptr<Worker> worker);
  // Takes out the workers that have ended (all, with `all`), leaving the rest.
  std::vector<std::shared_ptr<Worker>> TakeOwned(bool all);

  std::shared_ptr<State> m_state;  // shared with every worker's thread
};

class Worker {
 public:
  // Runs when an exception other than WorkerStopped has left the body; on
  // the worker's thread, itself guarded.
  using FailureHandler = std::function<void()>;

  // Starts `body` on a new thread at once; null when no thread can be made.
  static std::shared_ptr<Worker> Start(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure = {});
  // Makes the thread, but the body waits for Go() (Thread::Prepare); null
  // when no thread can be made. The caller then does what must come before
  // the body (log a letter, keep the handle) knowing the worker exists.
  static std::shared_ptr<Worker> Prepare(WorkerGroup& group, std::function<void()> body,
                                         FailureHandler onFailure = {});
  // The maker's: lets the body run.
  void Go();

  // Waits until the body has returned (or ended by a stop).
  void Wait();
  bool Done() const;

 private:
  friend class WorkerGroup;
  Worker() = default;
  // The worker, its thread made and counted in the group, not yet owned by it.
  static std::shared_ptr<Worker> Make(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure);
  // On the worker's thread: the body, guarded, then the end.
  void Run(std::function<void()> body, FailureHandler onFailure);
  // The group's: the thread, taken out to be joined or let go.
  Thread TakeThread();

  mutable Mutex m_mutex;
  ConditionVariable m_doneCv;
  Thread m_thread;      // guarded by m_mutex: Go (the maker), TakeThread (the group)
  bool m_done = false;  // guarded by m_mutex
};

// Where the download worker parks until the start command wakes it.
//
// The worker moves the phase to Paused (on the user-interface thread) and
// then parks: a press in between finds the phase Paused and wakes the gate
// before the worker is in it. So the Parked transition says, in the same
// step on the user-interface thread, that a park is coming (ExpectPark): a
// wake from then on is kept for that park, which then returns at once. A
// wake while no park is expected or under way has no effect.
class ParkGate {
 public:
  // `stop` releases a parked worker when requested (ReleaseForStop).
  explicit ParkGate(const StopToken& stop) : m_stop(stop) {}
  // A park is coming: forgets any earlier wake and keeps the next one.
  void ExpectPark();
  // Blocks until a wake since ExpectPark() (at once when one came already)
  // or until the workers are asked to stop.
  void Park();
  // Wakes the coming or parked worker; returns false when none was expected.
  bool Wake();
  // Releases a parked worker because the program is ending.
  void ReleaseForStop();
  // The worker is in Park() and not yet woken.
  bool Parked() const;

 private:
  const StopToken& m_stop;
  mutable Mutex m_mutex;
  ConditionVariable m_cv;
  bool m_expected = false;  // from ExpectPark() to the end of Park()
  bool m_parked = false;
  bool m_woken = false;
};

}  // namespace cv
