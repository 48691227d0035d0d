// The MD5 check of a file put together in any order of its intervals,
// hashed on several threads at once through the checkpoints of its block
// map (block_map.h).
//
// The file is cut at every checkpoint into intervals, each fed in order, the
// intervals in any order (or the whole file in order); the threads take the
// intervals in turn (thread i the intervals i, i + lanes, ...), and each
// hashes the first pieces of as many of its intervals side by side as the
// processor hashes at once (md5.h: four or eight): a feeder that goes
// through IntervalsAtOnce() intervals in turn, a piece of each, keeps every
// thread's lanes full. Each interval
// is hashed from the MD5 state its checkpoint names and must end in the
// state the next checkpoint names; the last must end in the file's MD5. The
// first interval starts from MD5's own initial state and every byte is
// hashed once, in order within its interval, so a file that passes has
// exactly that MD5, as if it had been hashed in one go: wrong checkpoints
// can only fail the check, never pass a wrong file.
//
// Threads: Feed, FeedInterval, RoomFor, Filled, Reset and Verified are
// called by one thread (the feeder); Failed may be asked from any. The
// feeder waits only while every buffer is queued or being hashed, which the
// hashing threads end by themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "download/transfer_observer.h"
#include "patch/block_map.h"
#include "platform/sync.h"
#include "platform/thread_pool.h"

namespace cv {

class ChainedMd5 final : public IChunkSink {
 public:
  static constexpr std::size_t kBufferSize = 128 * 1024;
  static constexpr int kMaxLanes = 8;

  // `header`: the map's (its length, checkpoint interval and MD5);
  // `checkpoints`: its CheckpointCount() states; `lanes`: hashing threads,
  // 1 to kMaxLanes, taken from `threads` (given back when the chain ends).
  ChainedMd5(const BlockMapHeader& header, std::vector<DigestState> checkpoints, int lanes, ThreadPool& threads);
  ChainedMd5(const ChainedMd5&) = delete;
  ChainedMd5& operator=(const ChainedMd5&) = delete;
  ~ChainedMd5() override;

  // Makes the buffers and the threads; false when they cannot be had (a map
  // without checkpoints, no memory, no threads): then nothing may be fed.
  bool Start();
  // From no bytes again; what was fed and not hashed yet is dropped.
  void Reset() override;
  // The file's next bytes, in order.
  void Feed(const void* data, std::size_t n) override;
  // The next bytes of interval `interval` (the file's bytes [interval * C,
  // (interval + 1) * C), the last one short).
  void FeedInterval(std::uint64_t interval, const void* data, std::size_t n);
  // The same without a copy: room for the next bytes of `interval` in the
  // buffer being filled (waits while every buffer is queued or being
  // hashed), where the feeder puts up to `size` bytes, then counts them in
  // with Filled. Nothing (size 0) when the interval is not the file's or
  // the chain was not started.
  struct Room {
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };
  Room RoomFor(std::uint64_t interval);
  void Filled(std::size_t n);
  // How many intervals the threads hash at once.
  std::size_t IntervalsAtOnce() const { return m_lanes * m_sideBySide; }
  // An interval hashed so far did not end in its checkpoint's state (or more
  // bytes than the file's were fed): the check has failed already.
  bool Failed() const { return m_failed.load(std::memory_order_relaxed); }
  // Waits until every byte fed is hashed; true when exactly the file's bytes
  // were fed and every interval ended as the map says, the last in the MD5.
  bool Verified();

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Piece {
    std::size_t buffer = 0;
    std::size_t size = 0;
    std::uint64_t interval = 0;
    std::uint64_t generation = 0;  // the Reset it belongs after
    bool ends = false;             // the interval's last bytes
  };

  std::uint64_t IntervalLength(std::uint64_t interval) const;
  void Queue(std::unique_lock<Mutex>& lock);
  void WaitIdle(std::unique_lock<Mutex>& lock);
  void Run(std::size_t lane);
  // Whether the interval's hash, ended with its last bytes, is what the map says.
  bool EndsAsNamed(std::uint64_t interval, const Md5Context& ctx) const;

  const BlockMapHeader m_header;
  const std::vector<DigestState> m_checkpoints;
  const std::size_t m_lanes;
  // Intervals one thread hashes side by side.
  const std::size_t m_sideBySide;

  Mutex m_mutex;
  ConditionVariable m_changed;
  std::vector<std::unique_ptr<unsigned char[]>> m_buffers;  // made by Start, never reallocated after
  // Guarded by m_mutex. Taken last freed first: the buffers in use stay
  // few and warm, the rest are never touched.
  std::vector<std::size_t> m_free;
  std::vector<std::deque<Piece>> m_queues;                  // per lane, guarded by m_mutex
  std::size_t m_hashing = 0;                                // guarded: lanes with pieces in hand
  std::uint64_t m_endsChecked = 0;                          // guarded: intervals that ended as named
  std::uint64_t m_generation = 0;                           // guarded
  bool m_stop = false;                                      // guarded
  std::atomic<bool> m_failed{false};
  ThreadPool& m_threads;
  std::vector<PooledJob> m_jobs;  // the hashing threads' jobs; empty until started

  // The feeder's own.
  std::vector<std::uint64_t> m_intervalFed;  // bytes fed of each interval
  std::uint64_t m_inOrder = 0;               // where Feed goes on
  std::size_t m_filling = kNone;
  std::size_t m_fillSize = 0;
  std::uint64_t m_fillInterval = 0;
};

}  // namespace cv
