#include "platform/thread.h"

#include <mutex>
#include <utility>

#include "platform/sync.h"

namespace cv {

// Where a prepared body waits until its owner opens the gate.
struct Thread::Gate {
  Mutex mutex;
  ConditionVariable opened;
  enum { Closed, Run, Skip } state = Closed;  // guarded by mutex
};

Thread Thread::Start(Body body) { return Thread(std::thread(std::move(body)), nullptr); }

Thread Thread::Prepare(Body body) {
  auto gate = std::make_shared<Gate>();
  std::thread thread([gate, body = std::move(body)] {
    {
      std::unique_lock<Mutex> lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->state != Gate::Closed; });
      if (gate->state == Gate::Skip) return;
    }
    body();
  });
  return Thread(std::move(thread), std::move(gate));
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    m_thread = std::move(other.m_thread);
    m_gate = std::move(other.m_gate);
  }
  return *this;
}

void Thread::Open(bool run) {
  if (!m_gate) return;
  {
    std::lock_guard<Mutex> lock(m_gate->mutex);
    m_gate->state = run ? Gate::Run : Gate::Skip;
  }
  m_gate->opened.notify_all();
  m_gate.reset();
}

void Thread::Go() { Open(true); }

void Thread::Join() {
  if (!m_thread.joinable()) return;
  Open(false);
  m_thread.join();
}

void Thread::LetGo() {
  if (!m_thread.joinable()) return;
  // A prepared body that never went has nothing to wait for.
  Open(false);
  m_thread.detach();
}

}  // namespace cv
