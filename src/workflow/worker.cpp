#include "workflow/worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/debug_log.h"

namespace cv {

// What the group shares with its workers' threads: a worker let go at the
// close may end after the group is gone.
struct WorkerGroup::State {
  Mutex mutex;
  ConditionVariable changed;
  int running = 0;                               // guarded by mutex
  std::vector<std::shared_ptr<Worker>> owned;    // threads not yet joined or let go; guarded by mutex

  void Add() {
    std::lock_guard<Mutex> lock(mutex);
    ++running;
  }
  void Remove() {
    std::lock_guard<Mutex> lock(mutex);
    --running;
    changed.notify_all();
  }
};

namespace {

// A failure handler that fails itself ends only its worker.
void RunGuarded(const Worker::FailureHandler& handler) {
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    DebugLog("a worker's failure handler failed too");
  }
}

}  // namespace

WorkerGroup::WorkerGroup() : m_state(std::make_shared<State>()) {}

WorkerGroup::~WorkerGroup() {
  for (const std::shared_ptr<Worker>& w : TakeOwned(true)) w->TakeThread().Join();
}

std::vector<std::shared_ptr<Worker>> WorkerGroup::TakeOwned(bool all) {
  std::vector<std::shared_ptr<Worker>> taken;
  std::lock_guard<Mutex> lock(m_state->mutex);
  auto& owned = m_state->owned;
  const auto kept = std::stable_partition(owned.begin(), owned.end(),
                                          [all](const std::shared_ptr<Worker>& w) { return !all && !w->Done(); });
  taken.assign(std::make_move_iterator(kept), std::make_move_iterator(owned.end()));
  owned.erase(kept, owned.end());
  return taken;
}

void WorkerGroup::Own(std::shared_ptr<Worker> worker) {
  // Joined outside the lock: an ended worker's thread may still be leaving
  // Remove(). The calling worker has not ended, so it is never among them.
  for (const std::shared_ptr<Worker>& w : TakeOwned(false)) w->TakeThread().Join();
  std::lock_guard<Mutex> lock(m_state->mutex);
  m_state->owned.push_back(std::move(worker));
}

void WorkerGroup::WaitForAll() {
  {
    std::unique_lock<Mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [this] { return m_state->running == 0; });
  }
  for (const std::shared_ptr<Worker>& w : TakeOwned(true)) w->TakeThread().Join();
}

bool WorkerGroup::WaitForAllFor(unsigned milliseconds) {
  {
    std::unique_lock<Mutex> lock(m_state->mutex);
    if (!m_state->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [this] { return m_state->running == 0; })) {
      return false;
    }
  }
  for (const std::shared_ptr<Worker>& w : TakeOwned(true)) w->TakeThread().Join();
  return true;
}

void WorkerGroup::LetGoRunning() {
  for (const std::shared_ptr<Worker>& w : TakeOwned(true)) {
    if (w->Done()) {
      w->TakeThread().Join();
    } else {
      w->TakeThread().LetGo();
    }
  }
}

void Worker::Run(std::function<void()> body, FailureHandler onFailure) {
  try {
    body();
  } catch (const WorkerStopped&) {
  } catch (const std::exception& e) {
    DebugLog(std::string("worker ended by an unexpected exception: ") + e.what());
    RunGuarded(onFailure);
  } catch (...) {
    DebugLog("worker ended by an unexpected exception");
    RunGuarded(onFailure);
  }
  // What the body holds is let go before the worker counts as ended: whoever
  // joins an ended worker waits for nothing more than its last few steps.
  body = nullptr;
  onFailure = nullptr;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_done = true;
  }
  m_doneCv.notify_all();
}

std::shared_ptr<Worker> Worker::Make(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure) {
  std::shared_ptr<Worker> w(new Worker());
  std::shared_ptr<WorkerGroup::State> state = group.m_state;
  // Counted before the thread can end.
  state->Add();
  try {
    // The thread holds its worker and the group's state: a worker let go
    // outlives its handles and perhaps the group.
    w->m_thread = Thread::Prepare([w, state, body = std::move(body), onFailure = std::move(onFailure)]() mutable {
      w->Run(std::move(body), std::move(onFailure));
      state->Remove();
    });
  } catch (const std::system_error& e) {
    DebugLog(std::string("no worker thread: ") + e.what());
    state->Remove();
    return nullptr;
  }
  return w;
}

std::shared_ptr<Worker> Worker::Prepare(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure) {
  std::shared_ptr<Worker> w = Make(group, std::move(body), std::move(onFailure));
  if (w) group.Own(w);
  return w;
}

std::shared_ptr<Worker> Worker::Start(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure) {
  std::shared_ptr<Worker> w = Make(group, std::move(body), std::move(onFailure));
  if (!w) return nullptr;
  w->Go();
  group.Own(w);
  return w;
}

void Worker::Go() {
  std::lock_guard<Mutex> lock(m_mutex);
  m_thread.Go();
}

Thread Worker::TakeThread() {
  std::lock_guard<Mutex> lock(m_mutex);
  return std::move(m_thread);
}

void Worker::Wait() {
  std::unique_lock<Mutex> lock(m_mutex);
  m_doneCv.wait(lock, [this] { return m_done; });
}

bool Worker::Done() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_done;
}

void ParkGate::ExpectPark() {
  std::lock_guard<Mutex> lock(m_mutex);
  m_expected = true;
  m_woken = false;
}

void ParkGate::Park() {
  std::unique_lock<Mutex> lock(m_mutex);
  // Unannounced, only a wake that comes while parked counts.
  if (!m_expected) m_woken = false;
  m_expected = true;
  m_parked = true;
  m_cv.wait(lock, [this] { return m_woken || m_stop.Requested(); });
  m_expected = false;
  m_parked = false;
  m_woken = false;
}

bool ParkGate::Wake() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!m_expected) return false;
  m_woken = true;
  m_cv.notify_all();
  return true;
}

void ParkGate::ReleaseForStop() {
  std::lock_guard<Mutex> lock(m_mutex);
  m_cv.notify_all();
}

bool ParkGate::Parked() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_parked;
}

}  // namespace cv
