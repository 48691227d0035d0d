/*
 * Checks a file's MD5 by hashing its checkpoint intervals on several threads. The feeder copies
 * bytes into pooled buffers, one interval per buffer at a time, and Queue hands each filled buffer
 * as a Piece to lane interval % lanes. Each lane thread takes the first piece of up to
 * m_sideBySide different intervals and hashes them side by side outside the lock. It then checks
 * every interval that ended against its checkpoint or the file's MD5 and returns the buffers to
 * m_free. Start must succeed before anything is fed, and Reset bumps m_generation so that hands
 * already taken no longer count.
 */
#include "patch/chained_md5.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <tuple>

#include "hash/md5.h"

namespace cv {

// Lanes are clamped to 1..kMaxLanes. m_intervalFed holds one count per interval, which is one more
// than the number of checkpoints, since the checkpoints cut the file.
ChainedMd5::ChainedMd5(const BlockMapHeader& header, std::vector<DigestState> checkpoints, int lanes,
                       ThreadPool& threads)
    : m_header(header),
      m_checkpoints(std::move(checkpoints)),
      m_lanes(static_cast<std::size_t>(std::clamp(lanes, 1, kMaxLanes))),
      m_sideBySide(std::min(Md5StreamsAtOnce(), kMd5MaxSideBySide)),
      m_queues(m_lanes),
      m_threads(threads),
      m_intervalFed(m_checkpoints.size() + 1, 0) {}

ChainedMd5::~ChainedMd5() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    // m_stop is set under the lock so a lane cannot check its wait predicate, miss the flag and
    // then sleep; each join waits for a hand in progress to finish.
    m_stop = true;
  }
  m_changed.notify_all();
  for (PooledJob& t : m_jobs) t.Join();
}

bool ChainedMd5::Start() {
  // A zero interval would divide by zero in Feed, and a count mismatch would leave intervals with
  // no start or end state.
  if (m_header.checkpointInterval == 0 || m_checkpoints.size() != m_header.CheckpointCount()) return false;
  if (!m_jobs.empty()) return true;
  // Per thread: those in hand, those queued behind them, and the one being filled.
  const std::size_t count = (2 * m_sideBySide + 1) * m_lanes;
  // For example, 8 streams side by side and 4 lanes give (2 * 8 + 1) * 4 = 68 buffers of 128 KiB,
  // that is 8.5 MiB.
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[kBufferSize]);
    if (!b) return false;
    m_buffers.push_back(std::move(b));
    m_free.push_back(i);
  }
  try {
    for (std::size_t lane = 0; lane < m_lanes; ++lane) m_jobs.push_back(m_threads.Run([this, lane] { Run(lane); }));
  } catch (const std::system_error&) {
    // Fewer threads than lanes would leave intervals no one hashes.
    {
      std::lock_guard<Mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    for (PooledJob& t : m_jobs) t.Join();
    // With m_jobs empty the chain counts as not started, so every later feed sets m_failed.
    m_jobs.clear();
    return false;
  }
  return true;
}

// With fileLength 10 and an interval of 4, intervals 0 and 1 are 4 bytes long and interval 2 is 10
// - 8 = 2.
std::uint64_t ChainedMd5::IntervalLength(std::uint64_t interval) const {
  const std::uint64_t first = interval * m_header.checkpointInterval;
  return std::min<std::uint64_t>(m_header.checkpointInterval, m_header.fileLength - first);
}

void ChainedMd5::Queue(std::unique_lock<Mutex>& lock) {
  // The piece that completes its interval is marked as ending it, which lets the lane finish that
  // interval's hash and check it.
  const bool ends = m_intervalFed[m_fillInterval] == IntervalLength(m_fillInterval);
  m_queues[m_fillInterval % m_lanes].push_back(Piece{m_filling, m_fillSize, m_fillInterval, m_generation, ends});
  m_filling = kNone;
  // The notify happens outside the lock so woken lanes do not block on it at once; the caller
  // still holds the lock on return.
  lock.unlock();
  m_changed.notify_all();
  lock.lock();
}

void ChainedMd5::WaitIdle(std::unique_lock<Mutex>& lock) {
  // Idle means no hand is out and no piece is queued, so every fed byte is hashed and
  // m_endsChecked is final.
  m_changed.wait(lock, [this] {
    return m_hashing == 0 && std::all_of(m_queues.begin(), m_queues.end(), [](const auto& q) { return q.empty(); });
  });
}

void ChainedMd5::Feed(const void* data, std::size_t n) {
  if (m_jobs.empty()) {
    m_failed = true;  // not started: nothing is hashed
    return;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // With an interval of 4, m_inOrder 6 and n 5: interval 1 takes 8 - 6 = 2 bytes, then interval
    // 2 takes the other 3.
    const std::uint64_t interval = m_inOrder / m_header.checkpointInterval;
    if (interval >= m_intervalFed.size()) {
      m_failed = true;  // bytes beyond the file's length
      return;
    }
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, (interval + 1) * m_header.checkpointInterval - m_inOrder));
    FeedInterval(interval, p, take);
    m_inOrder += take;
    p += take;
    n -= take;
  }
}

void ChainedMd5::FeedInterval(std::uint64_t interval, const void* data, std::size_t n) {
  if (m_jobs.empty() || interval >= m_intervalFed.size() || n > IntervalLength(interval) - m_intervalFed[interval]) {
    m_failed = true;  // bytes beyond the interval's end
    return;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // One call may fill several buffers, since each room is at most what is left of the current
    // buffer.
    const Room room = RoomFor(interval);
    const std::size_t take = std::min(n, room.size);
    // The buffer being filled is the feeder's alone.
    std::memcpy(room.data, p, take);
    Filled(take);
    p += take;
    n -= take;
  }
}

ChainedMd5::Room ChainedMd5::RoomFor(std::uint64_t interval) {
  if (m_jobs.empty() || interval >= m_intervalFed.size()) {
    m_failed = true;
    return {};
  }
  // A piece thus always holds one interval's bytes, in the order they were fed.
  if (m_filling != kNone && m_fillInterval != interval) {
    // Another interval's bytes: the ones so far go to their thread.
    std::unique_lock<Mutex> lock(m_mutex);
    Queue(lock);
  }
  if (m_filling == kNone) {
    std::unique_lock<Mutex> lock(m_mutex);
    // Blocks until a lane returns a buffer; m_free is used last in, first out.
    m_changed.wait(lock, [this] { return !m_free.empty(); });
    m_filling = m_free.back();
    m_free.pop_back();
    m_fillSize = 0;
    m_fillInterval = interval;
  }
  return Room{m_buffers[m_filling].get() + m_fillSize, kBufferSize - m_fillSize};
}

void ChainedMd5::Filled(std::size_t n) {
  if (m_filling == kNone || n > kBufferSize - m_fillSize ||
      n > IntervalLength(m_fillInterval) - m_intervalFed[m_fillInterval]) {
    m_failed = true;  // more than the room, or bytes beyond the interval's end
    return;
  }
  m_fillSize += n;
  m_intervalFed[m_fillInterval] += n;
  // A buffer is queued when it is full or its interval is complete, so the final piece of each
  // interval carries ends.
  if (m_fillSize == kBufferSize || m_intervalFed[m_fillInterval] == IntervalLength(m_fillInterval)) {
    std::unique_lock<Mutex> lock(m_mutex);
    Queue(lock);
  }
}

void ChainedMd5::Reset() {
  std::unique_lock<Mutex> lock(m_mutex);
  // The generation is bumped first so that lanes still hashing an older hand add nothing to
  // m_endsChecked.
  ++m_generation;
  for (auto& q : m_queues) {
    for (const Piece& piece : q) m_free.push_back(piece.buffer);
    q.clear();
  }
  // Queued pieces are dropped before the wait, so it lasts only for the hands already taken;
  // m_failed is cleared after it, when no old hand can set it again.
  WaitIdle(lock);
  if (m_filling != kNone) m_free.push_back(m_filling);
  m_filling = kNone;
  std::fill(m_intervalFed.begin(), m_intervalFed.end(), 0);
  m_inOrder = 0;
  m_endsChecked = 0;
  m_failed = false;
}

bool ChainedMd5::Verified() {
  if (m_jobs.empty()) return false;
  std::unique_lock<Mutex> lock(m_mutex);
  WaitIdle(lock);
  if (m_failed) return false;
  for (std::uint64_t k = 0; k < m_intervalFed.size(); ++k) {
    if (m_intervalFed[k] != IntervalLength(k)) return false;
  }
  // An empty file queues no piece, so no interval end is ever checked; the MD5 of no bytes is
  // compared directly.
  if (m_header.fileLength == 0) {
    Md5Context ctx;
    Md5Init(ctx);
    return Md5FinalHex(ctx) == m_header.md5;
  }
  // One checked end per interval: CheckpointCount() + 1.
  return m_endsChecked == m_header.CheckpointCount() + 1;
}

bool ChainedMd5::EndsAsNamed(std::uint64_t interval, const Md5Context& ctx) const {
  // Intervals before the last are compared as raw state with the next checkpoint; the last one
  // finalises a copy, so ctx stays unchanged.
  if (interval < m_checkpoints.size()) {
    const DigestState& named = m_checkpoints[interval];
    return std::equal(named.begin(), named.end(), ctx.state);
  }
  Md5Context last = ctx;
  return Md5FinalHex(last) == m_header.md5;
}

void ChainedMd5::Run(std::size_t lane) {
  // The intervals this thread has begun and not ended (the feeder may go
  // from one to another and back), of the generation they belong to.
  std::map<std::uint64_t, Md5Context> open;
  std::uint64_t generation = 0;
  std::vector<Piece> hand;
  hand.reserve(m_sideBySide);
  std::unique_lock<Mutex> lock(m_mutex);
  // The reference stays valid because m_queues is never resized after construction.
  std::deque<Piece>& queue = m_queues[lane];
  for (;;) {
    m_changed.wait(lock, [&] { return m_stop || !queue.empty(); });
    if (m_stop) return;
    // The first queued piece of each of up to m_sideBySide intervals: an
    // interval's later pieces wait behind its first. Reset empties the
    // queues, so the pieces queued together are of one generation.
    hand.clear();
    // With queue [A1, A2, B1] and 2 streams, the hand is A1 and B1, and A2 stays queued until A1
    // is hashed.
    for (auto it = queue.begin(); it != queue.end() && hand.size() < m_sideBySide;) {
      const std::uint64_t interval = it->interval;
      if (std::any_of(hand.begin(), hand.end(), [&](const Piece& p) { return p.interval == interval; })) {
        ++it;
        continue;
      }
      hand.push_back(*it);
      it = queue.erase(it);
    }
    // Counted before unlocking so WaitIdle sees this lane busy while the queue may already look
    // empty.
    ++m_hashing;
    lock.unlock();
    std::uint64_t endedAsNamed = 0;
    // A new generation drops contexts of intervals begun before the Reset.
    if (hand.front().generation != generation) {
      open.clear();
      generation = hand.front().generation;
    }
    // After a failure pieces are no longer hashed, but their buffers are still returned below.
    if (!m_failed.load(std::memory_order_relaxed)) {
      Md5Stream streams[kMd5MaxSideBySide];
      std::map<std::uint64_t, Md5Context>::iterator at[kMd5MaxSideBySide];
      for (std::size_t i = 0; i < hand.size(); ++i) {
        const Piece& piece = hand[i];
        bool begun = false;
        std::tie(at[i], begun) = open.try_emplace(piece.interval);
        Md5Context& ctx = at[i]->second;
        if (begun) {
          // Each interval starts from its checkpoint: MD5's initial state for
          // the first, the state the map names after the ones before for the others.
          Md5Init(ctx);
          if (piece.interval > 0) {
            std::copy(m_checkpoints[piece.interval - 1].begin(), m_checkpoints[piece.interval - 1].end(), ctx.state);
            // The context's count starts at the interval's first byte offset in the file.
            ctx.count = piece.interval * m_header.checkpointInterval;
          }
        }
        streams[i] = Md5Stream{&ctx, m_buffers[piece.buffer].get(), piece.size};
      }
      Md5UpdateSideBySide(streams, hand.size());
      for (std::size_t i = 0; i < hand.size(); ++i) {
        if (!hand[i].ends) continue;
        if (EndsAsNamed(hand[i].interval, at[i]->second)) {
          ++endedAsNamed;
        } else {
          m_failed = true;
        }
        // A closed interval is erased, so the same interval fed again after a Reset starts from
        // its checkpoint.
        open.erase(at[i]);
      }
    }
    lock.lock();
    if (hand.front().generation == m_generation) m_endsChecked += endedAsNamed;
    --m_hashing;
    for (const Piece& piece : hand) m_free.push_back(piece.buffer);
    lock.unlock();
    // Wakes the feeder waiting in RoomFor or WaitIdle.
    m_changed.notify_all();
    lock.lock();
  }
}

}  // namespace cv
