#include "workflow/worker.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_log.h"
#include "platform/sync.h"

namespace cv {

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

void WorkerGroup::Add() {
  std::lock_guard<Mutex> lock(m_mutex);
  ++m_running;
}

void WorkerGroup::Remove() {
  std::lock_guard<Mutex> lock(m_mutex);
  --m_running;
  m_cv.notify_all();
}

void WorkerGroup::WaitForAll() {
  std::unique_lock<Mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_running == 0; });
}

bool WorkerGroup::WaitForAllFor(unsigned milliseconds) {
  std::unique_lock<Mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_running == 0; });
}

std::shared_ptr<Worker> Worker::Prepare(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure) {
  std::shared_ptr<Worker> w(new Worker());
  group.Add();
  auto run = [w, &group, body = std::move(body), onFailure = std::move(onFailure)] {
    {
      std::unique_lock<Mutex> lock(w->m_mutex);
      w->m_doneCv.wait(lock, [&] { return w->m_go; });
    }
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
    {
      std::lock_guard<Mutex> lock(w->m_mutex);
      w->m_done = true;
    }
    w->m_doneCv.notify_all();
    group.Remove();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::exception& e) {
    DebugLog(std::string("no worker thread: ") + e.what());
    group.Remove();
    return nullptr;
  }
  return w;
}

std::shared_ptr<Worker> Worker::Start(WorkerGroup& group, std::function<void()> body, FailureHandler onFailure) {
  std::shared_ptr<Worker> w = Prepare(group, std::move(body), std::move(onFailure));
  if (w) w->Go();
  return w;
}

void Worker::Go() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_go = true;
  }
  m_doneCv.notify_all();
}

void Worker::Wait() {
  std::unique_lock<Mutex> lock(m_mutex);
  m_doneCv.wait(lock, [this] { return m_done; });
}

bool Worker::Done() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_done;
}

void ParkGate::Park() {
  std::unique_lock<Mutex> lock(m_mutex);
  m_parked = true;
  m_woken = false;
  m_cv.wait(lock, [this] { return m_woken || m_stop.Requested(); });
  m_parked = false;
  m_woken = false;
}

bool ParkGate::Wake() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!m_parked) return false;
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
