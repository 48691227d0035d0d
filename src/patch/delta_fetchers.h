// The gaps of one patch update, in file order, and the threads that fetch
// them ahead of the pass: up to `inFlight` gaps at once, each on a
// connection of its own. The first thread takes the update's own connection
// (warm from the map's requests), each further one a connection
// `moreConnections` makes; a further thread is started only when a gap is
// queued while none is idle. The pass fetches a gap no thread has taken on
// a connection of its own. One lock guards the queue and the gaps' states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "download/http_transport.h"
#include "patch/block_match.h"
#include "patch/delta_gaps.h"
#include "patch/delta_observer.h"
#include "patch/delta_record.h"
#include "platform/sync.h"
#include "platform/thread_pool.h"

namespace cv {

class GapFetchers {
 public:
  // `inFlight` is clamped already; `oldPath` is the old copy each fetching
  // thread reads through a reader of its own.
  GapFetchers(GapFetch& fetch, SharedObserver& shared, DeltaOutput& output, ThreadPool& threads,
              const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections, int inFlight,
              HttpDownloader& own, const std::wstring& oldPath)
      : m_fetch(fetch),
        m_shared(shared),
        m_output(output),
        m_threads(threads),
        m_moreConnections(moreConnections),
        m_inFlight(inFlight),
        m_own(own),
        m_oldPath(oldPath) {}
  GapFetchers(const GapFetchers&) = delete;
  GapFetchers& operator=(const GapFetchers&) = delete;
  ~GapFetchers() { Stop(); }

  // With more than one range in flight, the first fetching thread, which
  // waits for the first gap on the update's own connection, so that the
  // first gap costs neither a thread's start nor a new connection.
  void StartFirst();
  // The pass's thread, from here on. Queues the next gap in file order.
  void Queue(Gap gap);
  // Every gap is queued: the fetching threads with nothing left to take
  // close their connections while the pass goes on.
  void AllQueued();

  // Where block `block` stands: in `gap` (its pieces to take once `ready`),
  // or before the first gap after it (`nextGap`: its first block), if any.
  struct Place {
    Gap* gap = nullptr;
    bool ready = false;
    std::optional<std::uint64_t> nextGap;
  };
  Place Locate(std::uint64_t block);
  // With nothing to take: the first gap no one has taken is fetched on the
  // pass's own connection (through `reads`), unless a fetching thread is
  // idle (it is about to take it, on a connection already made); else a
  // little wait for the search or the fetching threads. An end when the
  // gap's fetch ended the update.
  std::optional<DeltaReport> FetchUntakenOrWait(PlanReads& reads);

  // Ends the fetching threads: each stops after its chunk in hand once the
  // update has ended (SharedObserver::End).
  void Stop();

 private:
  // Starts a fetching thread: on the update's own connection when `first`,
  // else on a transport it makes. False when no thread can be had.
  bool StartFetcher(bool first);
  void Fetcher(HttpDownloader& d);
  // The next gap no one has taken, taken for the calling fetching thread;
  // nothing when it is to end.
  Gap* TakeNext();
  // Under the lock: whether a gap no one has taken is queued (then the
  // first is at m_untakenFrom).
  bool AnyUntaken();
  // The downloader the pass fetches a gap with: the update's own unless a
  // fetching thread has it, then one of the pass's own (nothing when no
  // transport can be made).
  HttpDownloader* PassDownloader();

  GapFetch& m_fetch;
  SharedObserver& m_shared;
  DeltaOutput& m_output;
  ThreadPool& m_threads;
  const std::function<std::unique_ptr<IHttpTransport>()>& m_moreConnections;
  const int m_inFlight;
  HttpDownloader& m_own;
  const std::wstring& m_oldPath;

  Mutex m_mutex;
  ConditionVariable m_changed;
  std::deque<Gap> m_gaps;         // guarded by m_mutex (its elements: see Gap)
  std::size_t m_untakenFrom = 0;  // guarded by m_mutex: the gaps before it are taken
  int m_idle = 0;                 // guarded by m_mutex: fetching threads waiting for a gap
  bool m_closing = false;         // guarded by m_mutex
  bool m_allQueued = false;       // guarded by m_mutex: every gap is queued; idle fetchers end
  std::vector<PooledJob> m_fetchers;  // the pass's thread only
  // The pass's thread only: whether the first fetching thread has m_own,
  // and then the pass's own connection, made when it first fetches a gap.
  bool m_ownConnectionLent = false;
  std::unique_ptr<IHttpTransport> m_passTransport;
  std::unique_ptr<HttpDownloader> m_passDownloader;
  bool m_passTransportFailed = false;
};

}  // namespace cv
