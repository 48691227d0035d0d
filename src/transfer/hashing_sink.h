// The MD5 of a transfer's bytes, computed on a thread of its own while the
// transfer goes on receiving: Feed copies each chunk into one of a few
// buffers and returns; the hashing thread takes the full buffers in order.
// Memory stays bounded (kBuffers x kBufferSize): a Feed that finds every
// buffer full waits for the hashing thread to free one. The thread starts
// with Prepare or else with the first full buffer (a file smaller than one
// buffer is hashed by the caller, without a thread) and is joined by the
// destructor.
//
// Threads. One caller thread uses the sink (as the downloader does); the
// hashing thread touches only the buffers handed to it and the digest state
// while it hashes them. Reset and Hex wait until it has nothing in hand.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/transfer_observer.h"
#include "hash/md5.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace cv {

class HashingSink final : public IChunkSink {
 public:
  static constexpr std::size_t kBufferSize = 512u * 1024u;
  static constexpr std::size_t kBuffers = 8;

  HashingSink();
  HashingSink(const HashingSink&) = delete;
  HashingSink& operator=(const HashingSink&) = delete;
  ~HashingSink() override;

  // Starts the hashing thread now rather than with the first full buffer
  // (making a thread costs milliseconds under Wine); no effect when it runs or
  // cannot be made (the first full buffer tries again).
  void Prepare();
  // Starts again from no bytes; what was fed and not hashed yet is dropped.
  // After Hex, starts the sink anew for another file (buffers and thread stay).
  void Reset() override;
  void Feed(const void* data, std::size_t n) override;
  // The digest text (32 lowercase digits) of every byte fed since the last
  // Reset; the sink is finished afterwards.
  std::string Hex();

 private:
  struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Takes a buffer to fill (waits while every buffer is queued or hashed).
  void TakeBuffer(std::unique_lock<Mutex>& lock);
  // Starts the hashing thread unless it runs; unlocked meanwhile (the thread
  // takes the lock first thing). Throws std::system_error when it cannot be
  // made.
  void StartThread(std::unique_lock<Mutex>& lock);
  // Hands the buffer being filled to the hashing thread.
  void Queue(std::unique_lock<Mutex>& lock);
  // Waits until the hashing thread has nothing queued or in hand.
  void WaitIdle(std::unique_lock<Mutex>& lock);
  void Run();

  Mutex m_mutex;
  ConditionVariable m_changed;
  std::vector<Buffer> m_buffers;  // made as needed, up to kBuffers
  std::deque<std::size_t> m_free;
  std::deque<std::size_t> m_queued;
  bool m_hashing = false;     // the thread hashes a buffer outside the lock
  bool m_stop = false;
  std::size_t m_filling = kNone;  // the caller's buffer being filled
  Md5Context m_ctx;           // the thread's while it hashes; the caller's when idle
  Thread m_thread;            // the caller's to start and join
};

}  // namespace cv
