/*
 * Runs the gap fetching of one patch update. The pass queues gaps in file order; fetching threads
 * take the first gap no one has taken under m_mutex and fetch it; the pass fetches such a gap
 * itself when no thread is idle. A gap goes from queued to taken to ready, each change made under
 * m_mutex and announced on m_changed. Stop sets m_closing and joins every thread.
 */
#include "patch/delta_fetchers.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "patch/delta_search.h"

namespace cv {

void GapFetchers::StartFirst() {
  // m_ownConnectionLent records whether m_own went to the first thread, which decides which
  // downloader the pass uses later.
  if (m_moreConnections && m_inFlight > 1) m_ownConnectionLent = StartFetcher(true);
}

void GapFetchers::Queue(Gap gap) {
  bool more = false;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_gaps.push_back(std::move(gap));
    more = m_idle == 0;
  }
  m_changed.notify_all();
  // The pass fetches on its own connection when it reaches a gap no one has
  // taken; the others are the fetching threads'.
  if (!more || !m_moreConnections || static_cast<int>(m_fetchers.size()) + 1 >= m_inFlight) return;
  StartFetcher(false);
}

void GapFetchers::AllQueued() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    if (m_allQueued) return;
    m_allQueued = true;
  }
  m_changed.notify_all();
}

GapFetchers::Place GapFetchers::Locate(std::uint64_t block) {
  std::lock_guard<Mutex> lock(m_mutex);
  // The gap that holds the block, or else the first one after it.
  const auto after = std::upper_bound(m_gaps.begin(), m_gaps.end(), block,
                                      [](std::uint64_t b, const Gap& g) { return b < g.first; });
  // With gaps [0,5) and [10,20): block 12 is in the second gap; block 7 is in neither, so nextGap
  // is 10.
  if (after != m_gaps.begin() && std::prev(after)->end > block) {
    Gap& gap = *std::prev(after);
    return Place{&gap, gap.ready, std::nullopt};
  }
  if (after != m_gaps.end()) return Place{nullptr, false, after->first};
  return Place{};
}

bool GapFetchers::AnyUntaken() {
  // Gaps are mostly taken in order: the search starts at the first one
  // that may not be.
  while (m_untakenFrom < m_gaps.size() && m_gaps[m_untakenFrom].taken) ++m_untakenFrom;
  return m_untakenFrom < m_gaps.size();
}

std::optional<DeltaReport> GapFetchers::FetchUntakenOrWait(PlanReads& reads) {
  Gap* untaken = nullptr;
  HttpDownloader* d = nullptr;
  {
    std::unique_lock<Mutex> lock(m_mutex);
    if (AnyUntaken() && m_idle == 0) {
      // A connection of the pass's own is made outside the lock.
      lock.unlock();
      d = PassDownloader();
      lock.lock();
    }
    // Checked again after relocking, since a fetching thread may have taken the gap or become idle
    // meanwhile.
    if (d && AnyUntaken() && m_idle == 0) {
      untaken = &m_gaps[m_untakenFrom];
      untaken->taken = true;
    } else {
      m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  if (!untaken) return std::nullopt;
  // A gap whose fetch ended the update stays taken and never becomes ready.
  if (auto ended = m_fetch.Fetch(*d, reads, *untaken)) return ended;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    untaken->ready = true;
  }
  m_changed.notify_all();
  return std::nullopt;
}

bool GapFetchers::StartFetcher(bool first) {
  try {
    m_fetchers.push_back(m_threads.Run([this, first] {
      try {
        if (first) {
          Fetcher(m_own);
        } else if (std::unique_ptr<IHttpTransport> transport = m_moreConnections()) {
          HttpDownloader d(*transport);
          Fetcher(d);
        }
      } catch (...) {
        // Any exception on a fetching thread ends the update as a file error and wakes the
        // waiters.
        m_shared.End(m_output.Failed(DownloadFileError, FileFault::Other));
        m_changed.notify_all();
      }
    }));
  } catch (const std::system_error&) {
    // Fewer connections: the pass takes what no one has.
    return false;
  }
  return true;
}

HttpDownloader* GapFetchers::PassDownloader() {
  if (!m_ownConnectionLent) return &m_own;
  // The transport is made at most once; a failure is remembered, so it is not tried again.
  if (!m_passDownloader && !m_passTransportFailed) {
    m_passTransport = m_moreConnections();
    m_passTransportFailed = !m_passTransport;
    if (m_passTransport) m_passDownloader = std::make_unique<HttpDownloader>(*m_passTransport);
  }
  return m_passDownloader.get();
}

Gap* GapFetchers::TakeNext() {
  Gap* gap = nullptr;
  std::unique_lock<Mutex> lock(m_mutex);
  ++m_idle;
  m_changed.wait(lock, [&] {
    if (m_closing) return true;
    // The wait ends without a gap only when closing, or when every gap is queued and all are
    // taken.
    if (!AnyUntaken()) return m_allQueued;
    gap = &m_gaps[m_untakenFrom];
    return true;
  });
  --m_idle;
  if (gap) gap->taken = true;
  return gap;
}

void GapFetchers::Fetcher(HttpDownloader& d) {
  OldCopy old;
  // Each thread opens the old copy through a reader of its own; if that fails, the update ends by
  // fetching the whole file.
  if (!old.Open(m_oldPath)) {
    m_shared.End(m_output.End(DeltaEnd::FetchWhole));
    m_changed.notify_all();
    return;
  }
  PlanReads reads(old);
  while (Gap* gap = TakeNext()) {
    const std::optional<DeltaReport> ended = m_fetch.Fetch(d, reads, *gap);
    if (ended) m_shared.End(*ended);
    {
      std::lock_guard<Mutex> lock(m_mutex);
      if (!ended) gap->ready = true;
    }
    m_changed.notify_all();
    if (ended) return;
  }
}

void GapFetchers::Stop() {
  {
    std::lock_guard<Mutex> lock(m_mutex);
    m_closing = true;
  }
  m_changed.notify_all();
  for (PooledJob& t : m_fetchers) t.Join();
  m_fetchers.clear();
}

}  // namespace cv
