#include "transfer/hashing_sink.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace cv {

HashingSink::HashingSink() {
  // Never reallocated: the hashing thread reads a buffer outside the lock.
  m_buffers.reserve(kBuffers);
  Md5Init(m_ctx);
}

HashingSink::~HashingSink() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.Join();
}

void HashingSink::TakeBuffer(std::unique_lock<Mutex>& lock) {
  if (m_free.empty() && m_buffers.size() < kBuffers) {
    Buffer b;
    b.bytes = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    m_buffers.push_back(std::move(b));
    m_free.push_back(m_buffers.size() - 1);
  }
  m_changed.wait(lock, [this] { return !m_free.empty(); });
  m_filling = m_free.front();
  m_free.pop_front();
  m_buffers[m_filling].size = 0;
}

void HashingSink::StartThread(std::unique_lock<Mutex>& lock) {
  if (m_thread) return;
  lock.unlock();
  m_thread = Thread::Start([this] { Run(); });
  lock.lock();
}

void HashingSink::Prepare() {
  std::unique_lock<Mutex> lock(m_mutex);
  try {
    StartThread(lock);
  } catch (const std::system_error&) {
    // The first full buffer tries again.
  }
}

void HashingSink::Queue(std::unique_lock<Mutex>& lock) {
  // When the thread cannot start, the full buffer stays the caller's and
  // nothing is queued that no thread would take.
  StartThread(lock);
  m_queued.push_back(m_filling);
  m_filling = kNone;
  m_changed.notify_all();
}

void HashingSink::WaitIdle(std::unique_lock<Mutex>& lock) {
  m_changed.wait(lock, [this] { return m_queued.empty() && !m_hashing; });
}

void HashingSink::Run() {
  std::unique_lock<Mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_stop || !m_queued.empty(); });
    if (m_stop) return;
    const std::size_t index = m_queued.front();
    m_queued.pop_front();
    m_hashing = true;
    const unsigned char* bytes = m_buffers[index].bytes.get();
    const std::size_t size = m_buffers[index].size;
    lock.unlock();
    Md5Update(m_ctx, bytes, size);
    lock.lock();
    m_hashing = false;
    m_free.push_back(index);
    m_changed.notify_all();
  }
}

void HashingSink::Feed(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    std::unique_lock<Mutex> lock(m_mutex);
    if (m_filling != kNone && m_buffers[m_filling].size == kBufferSize) Queue(lock);  // after a failed start
    if (m_filling == kNone) TakeBuffer(lock);
    Buffer& b = m_buffers[m_filling];
    lock.unlock();
    // The buffer being filled is the caller's alone.
    const std::size_t take = std::min(n, kBufferSize - b.size);
    std::memcpy(b.bytes.get() + b.size, p, take);
    b.size += take;
    p += take;
    n -= take;
    if (b.size == kBufferSize) {
      lock.lock();
      Queue(lock);
    }
  }
}

void HashingSink::Reset() {
  std::unique_lock<Mutex> lock(m_mutex);
  while (!m_queued.empty()) {
    m_free.push_back(m_queued.front());
    m_queued.pop_front();
  }
  if (m_filling != kNone) m_buffers[m_filling].size = 0;
  WaitIdle(lock);
  Md5Init(m_ctx);
}

std::string HashingSink::Hex() {
  std::unique_lock<Mutex> lock(m_mutex);
  WaitIdle(lock);
  // The last, partly filled buffer is hashed here: nothing waits for it.
  if (m_filling != kNone) {
    const Buffer& b = m_buffers[m_filling];
    Md5Update(m_ctx, b.bytes.get(), b.size);
    m_free.push_back(m_filling);
    m_filling = kNone;
  }
  return Md5FinalHex(m_ctx);
}

}  // namespace cv
