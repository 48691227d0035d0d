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
  // Let go of first: the body may run (and its owner be joined) at once.
  const std::shared_ptr<Gate> gate = std::move(m_gate);
  if (!gate) return;
  {
    std::lock_guard<Mutex> lock(gate->mutex);
    gate->state = run ? Gate::Run : Gate::Skip;
  }
  gate->opened.notify_all();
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
