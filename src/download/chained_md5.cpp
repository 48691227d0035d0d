/*
 * Checks a file's MD5 as it is fed, hashing its checkpoint intervals in parallel on lane threads.
 * Feed copies bytes into pooled buffers, cut at each interval's end, and Queue hands each buffer
 * to lane interval mod lanes. Each lane starts an interval from the previous interval's checkpoint
 * state and, at the interval's end, compares its state with that interval's checkpoint, or the
 * last interval's final digest with the header's MD5. Start must succeed before Feed does
 * anything; Reset begins a new generation, and Verified waits for the lanes to go idle and then
 * counts the checked ends.
 */
#include "download/chained_md5.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "manifest/md5.h"

namespace cv {

// At least one lane and at most kMaxLanes, with one queue per lane.
ChainedMd5::ChainedMd5(const BlockMapHeader& header, std::vector<DigestState> checkpoints, int lanes)
    : m_header(header),
      m_checkpoints(std::move(checkpoints)),
      m_lanes(static_cast<std::size_t>(std::clamp(lanes, 1, kMaxLanes))),
      m_queues(m_lanes) {}

ChainedMd5::~ChainedMd5() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  for (std::thread& t : m_threads) t.join();
}

bool ChainedMd5::Start() {
  // A zero interval would divide by zero in Feed, and each interval but the last needs its own
  // checkpoint; a second Start keeps the buffers and threads it has.
  if (m_header.checkpointInterval == 0 || m_checkpoints.size() != m_header.CheckpointCount()) return false;
  if (!m_threads.empty()) return true;
  // The pool is fixed: Feed blocks when no buffer is free, so memory stays bounded however fast
  // bytes come.
  const std::size_t count = kBuffersPerLane * m_lanes;
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[kBufferSize]);
    if (!b) return false;
    m_buffers.push_back(std::move(b));
    m_free.push_back(i);
  }
  try {
    for (std::size_t lane = 0; lane < m_lanes; ++lane) m_threads.emplace_back([this, lane] { Run(lane); });
  } catch (const std::system_error&) {
    // Fewer threads than lanes would leave intervals no one hashes.
    {
      std::lock_guard<Mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
    return false;
  }
  return true;
}

void ChainedMd5::Queue(std::unique_lock<Mutex>& lock) {
  // For example, with 4 MiB intervals and a 10 MiB file, interval 2 ends at min(10, 12) = 10 MiB.
  const bool ends = m_fed == std::min(m_header.fileLength, (m_fillInterval + 1) * m_header.checkpointInterval);
  // Every piece of one interval goes to the same lane, in order, so that lane's context runs
  // through the whole interval; with 3 lanes, interval 4 goes to lane 1.
  m_queues[m_fillInterval % m_lanes].push_back(Piece{m_filling, m_fillSize, m_fillInterval, m_generation, ends});
  m_filling = kNone;
  lock.unlock();
  m_changed.notify_all();
  lock.lock();
}

void ChainedMd5::WaitIdle(std::unique_lock<Mutex>& lock) {
  m_changed.wait(lock, [this] {
    return m_hashing == 0 && std::all_of(m_queues.begin(), m_queues.end(), [](const auto& q) { return q.empty(); });
  });
}

void ChainedMd5::Feed(const void* data, std::size_t n) {
  if (m_threads.empty()) return;
  const auto* p = static_cast<const unsigned char*>(data);
  const std::uint64_t interval = m_header.checkpointInterval;
  while (n > 0) {
    if (m_fed >= m_header.fileLength) {
      m_failed = true;  // bytes beyond the file's length
      return;
    }
    if (m_filling == kNone) {
      std::unique_lock<Mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return !m_free.empty(); });
      m_filling = m_free.front();
      m_free.pop_front();
      m_fillSize = 0;
      m_fillInterval = m_fed / interval;
    }
    // A buffer holds bytes of one interval: it is cut at the interval's end.
    const std::uint64_t end = std::min(m_header.fileLength, (m_fillInterval + 1) * interval);
    // For example, with 3 bytes left in the buffer and 10 in the interval, a 100-byte feed takes 3
    // now and the rest on later passes.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>({n, kBufferSize - m_fillSize, end - m_fed}));
    // The buffer being filled is the feeder's alone.
    std::memcpy(m_buffers[m_filling].get() + m_fillSize, p, take);
    m_fillSize += take;
    m_fed += take;
    p += take;
    n -= take;
    if (m_fillSize == kBufferSize || m_fed == end) {
      std::unique_lock<Mutex> lock(m_mutex);
      Queue(lock);
    }
  }
}

void ChainedMd5::Reset() {
  std::unique_lock<Mutex> lock(m_mutex);
  // Pieces a lane already holds keep the old generation: their ends are not counted, and the lane
  // restarts its context for the next piece.
  ++m_generation;
  for (auto& q : m_queues) {
    for (const Piece& piece : q) m_free.push_back(piece.buffer);
    q.clear();
  }
  WaitIdle(lock);
  if (m_filling != kNone) m_free.push_back(m_filling);
  m_filling = kNone;
  m_fed = 0;
  m_endsChecked = 0;
  m_failed = false;
}

bool ChainedMd5::Verified() {
  if (m_threads.empty()) return false;
  std::unique_lock<Mutex> lock(m_mutex);
  WaitIdle(lock);
  if (m_failed || m_fed != m_header.fileLength) return false;
  // An empty file has no pieces, so it is checked against the digest of no bytes.
  if (m_header.fileLength == 0) {
    Md5Context ctx;
    Md5Init(ctx);
    return Md5FinalHex(ctx) == m_header.md5;
  }
  // The checked ends must number one per checkpoint plus the last interval's.
  return m_endsChecked == m_header.CheckpointCount() + 1;
}

bool ChainedMd5::EndsAsNamed(std::uint64_t interval, const Md5Context& ctx) const {
  if (interval < m_checkpoints.size()) {
    const DigestState& named = m_checkpoints[interval];
    return std::equal(named.begin(), named.end(), ctx.state);
  }
  // A copy is finalized, so the caller's context is left untouched.
  Md5Context last = ctx;
  return Md5FinalHex(last) == m_header.md5;
}

void ChainedMd5::Run(std::size_t lane) {
  Md5Context ctx;
  // The interval (of which generation) that `ctx` hashes, if any.
  bool started = false;
  std::uint64_t interval = 0, generation = 0;
  std::unique_lock<Mutex> lock(m_mutex);
  std::deque<Piece>& queue = m_queues[lane];
  for (;;) {
    m_changed.wait(lock, [&] { return m_stop || !queue.empty(); });
    if (m_stop) return;
    const Piece piece = queue.front();
    queue.pop_front();
    ++m_hashing;
    lock.unlock();
    bool endedAsNamed = false;
    // After a failure, lanes skip hashing but still return buffers, so Feed never waits on a full
    // pool.
    if (!m_failed.load(std::memory_order_relaxed)) {
      if (!started || piece.interval != interval || piece.generation != generation) {
        // Each interval starts from its checkpoint: MD5's initial state for
        // the first, the state the map names after the ones before for the others.
        Md5Init(ctx);
        if (piece.interval > 0) {
          std::copy(m_checkpoints[piece.interval - 1].begin(), m_checkpoints[piece.interval - 1].end(), ctx.state);
          // The count covers the intervals before this one, so that the last interval's padding
          // encodes the whole file's length.
          ctx.count = piece.interval * m_header.checkpointInterval;
        }
        started = true;
        interval = piece.interval;
        generation = piece.generation;
      }
      Md5Update(ctx, m_buffers[piece.buffer].get(), piece.size);
      if (piece.ends) {
        endedAsNamed = EndsAsNamed(piece.interval, ctx);
        if (!endedAsNamed) m_failed = true;
        started = false;
      }
    }
    lock.lock();
    if (endedAsNamed && piece.generation == m_generation) ++m_endsChecked;
    --m_hashing;
    m_free.push_back(piece.buffer);
    lock.unlock();
    m_changed.notify_all();
    lock.lock();
  }
}

}  // namespace cv
