/*
 * Runs bodies on detached threads, tracking each Worker's completion and a global count of running
 * bodies so shutdown can wait for all. A body leaves early through CheckStop, whose exception the
 * thread swallows; a ParkGate holds a thread until woken or until g_stopWorkers is set.
 */
#include "workflow/worker.h"

#include <chrono>
#include <thread>
#include <vector>

#include "workflow/globals.h"
#include "machineinfo/machine_info.h"

namespace cv {

ParkGate g_downloadGate;
SharedValue<std::shared_ptr<Worker>> g_downloadThread;
SharedValue<std::shared_ptr<Worker>> g_checkThread;

namespace {
std::mutex g_allMutex;
std::condition_variable g_allCv;
int g_running = 0;
}  // namespace

void CheckStop() {
  if (g_stopWorkers.load()) throw WorkerStopped{};
}

std::shared_ptr<Worker> Worker::Start(std::function<void()> body) {
  std::shared_ptr<Worker> w(new Worker());
  {
    std::lock_guard<std::mutex> lock(g_allMutex);
    // Counted before the thread exists, so WaitForAll right after Start cannot return before this
    // body has run.
    ++g_running;
  }
  // The lambda's copy of w keeps the Worker alive after detach, even when every caller drops it.
  std::thread([w, body = std::move(body)] {
    try {
      body();
    } catch (const WorkerStopped&) {
    } catch (const ProcessEnded&) {
      // Only a test host ends the process by unwinding: the worker is over.
    }
    {
      std::lock_guard<std::mutex> lock(w->m_mutex);
      w->m_done = true;
    }
    w->m_doneCv.notify_all();
    std::lock_guard<std::mutex> lock(g_allMutex);
    --g_running;
    g_allCv.notify_all();
  }).detach();
  return w;
}

void Worker::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_doneCv.wait(lock, [this] { return m_done; });
}

bool Worker::Done() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_done;
}

void Worker::WaitForAll() {
  std::unique_lock<std::mutex> lock(g_allMutex);
  g_allCv.wait(lock, [] { return g_running == 0; });
}

bool Worker::WaitForAllFor(unsigned milliseconds) {
  std::unique_lock<std::mutex> lock(g_allMutex);
  return g_allCv.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return g_running == 0; });
}

void ParkGate::Park() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_parked = true;
  m_woken = false;
  // Both flags are cleared on exit so the next Park starts fresh.
  m_cv.wait(lock, [this] { return m_woken || g_stopWorkers.load(); });
  m_parked = false;
  m_woken = false;
}

bool ParkGate::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A Wake while nothing is parked is dropped, not remembered; false tells the caller.
  if (!m_parked) return false;
  m_woken = true;
  m_cv.notify_all();
  return true;
}

void ParkGate::ReleaseForStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Parked threads only re-test their condition, so this frees them only once g_stopWorkers is
  // already set.
  m_cv.notify_all();
}

bool ParkGate::Parked() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_parked;
}

}  // namespace cv
