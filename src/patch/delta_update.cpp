#include "patch/delta_update.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "hash/md5.h"
#include "patch/chained_md5.h"
#include "patch/delta_fetchers.h"
#include "patch/delta_gaps.h"
#include "patch/delta_map.h"
#include "patch/delta_observer.h"
#include "patch/delta_pass.h"
#include "patch/delta_record.h"
#include "patch/delta_search.h"

namespace cv {

namespace {

// Threads that hash the new file's intervals when its map has checkpoints:
// as many as hash eight at once (one where the processor hashes eight side
// by side, md5.h), which keeps up with the pass. More threads, each with
// fewer intervals queued, more often hash an interval alone, which costs
// more processor time an update.
int HashingLanes() {
  const int atOnce = static_cast<int>(Md5StreamsAtOnce());
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int wanted = (static_cast<int>(kMd5MaxSideBySide) + atOnce - 1) / atOnce;
  return std::clamp(wanted, 1, std::min(cores, 4));
}

// One update: its parts, each in a file of its own (the record, the map's
// parts, the gaps and the threads that fetch them, the search, the pass),
// put together and run in order.
class Update {
 public:
  Update(HttpDownloader& downloader, TransferObserver& observer, const DeltaTarget& target, IChunkSink& sink,
         ThreadPool& threads, const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections, int inFlight)
      : m_d(downloader),
        m_shared(observer),
        m_t(target),
        m_threads(threads),
        m_output(target, m_shared),
        m_mapParts(target, m_output, m_shared),
        m_gapFetch(target, m_map, m_mapParts, m_output, m_shared),
        m_fetchers(m_gapFetch, m_shared, m_output, threads, moreConnections,
                   std::clamp(inFlight, 1, kMaxRangesInFlight), downloader, target.oldPath),
        m_pass(target, m_map, m_output, m_shared, m_fetchers, sink) {}
  ~Update() {
    // Threads still fetching stop after their chunk in hand.
    m_shared.End(m_output.Failed(DownloadCancelled));
    m_fetchers.Stop();
  }

  DeltaReport Run();

 private:
  // Starts the search, and the hashing threads when the map has checkpoints.
  bool StartSearchAndHashing();

  HttpDownloader& m_d;
  SharedObserver m_shared;  // every call to the caller's observer goes through it
  const DeltaTarget& m_t;
  ThreadPool& m_threads;
  DeltaOutput m_output;
  MapParts m_mapParts;
  DeltaMap m_map;
  GapFetch m_gapFetch;
  // The new file's MD5 checked through the map's checkpoints on threads of
  // the update's own; without it the caller's sink is fed.
  std::unique_ptr<ChainedMd5> m_chain;
  std::unique_ptr<Search> m_search;
  GapFetchers m_fetchers;
  AssemblyPass m_pass;
};

bool Update::StartSearchAndHashing() {
  // The search begins first (a thread not made ahead takes milliseconds to
  // start under Wine), then the hashing threads.
  m_search = std::make_unique<Search>(m_map.header, m_map.blocks, m_threads);
  if (!m_search->Start(m_t.oldPath)) return false;
  if (m_map.header.checkpointInterval != 0) {
    m_chain = std::make_unique<ChainedMd5>(m_map.header, std::move(m_map.checkpoints), HashingLanes(), m_threads);
    if (!m_chain->Start()) m_chain.reset();
  }
  return true;
}

DeltaReport Update::Run() {
  if (auto ended = m_mapParts.ReadTables(m_d, m_map)) return *ended;
  if (!m_pass.OpenOldCopy(m_t.oldPath)) return m_output.End(DeltaEnd::FetchWhole);
  if (m_map.blocks.empty()) return m_output.End(DeltaEnd::FetchWhole);

  // The search, the fetching of what it did not find and the pass go on at
  // once: the pass takes each block as soon as it is found or fetched.
  if (!StartSearchAndHashing()) return m_output.End(DeltaEnd::FetchWhole);
  m_fetchers.StartFirst();
  if (auto ended = m_output.Open()) return *ended;
  std::optional<DeltaReport> ended = m_pass.Run(*m_search, m_chain.get());
  if (!ended && m_chain && !m_chain->Verified()) ended = m_output.End(DeltaEnd::FetchWhole);
  if (ended) {
    // What ended the update first: a fetching thread's doubt or failure
    // stops the pass's own request, which then only reports the stop.
    m_shared.End(*ended);
    ended = m_shared.Ended();
  }
  m_search->Stop();
  m_fetchers.Stop();
  if (ended) return *ended;
  DeltaReport assembled = m_output.End(DeltaEnd::Assembled);
  assembled.verified = m_chain != nullptr;
  return assembled;
}

}  // namespace

int DeltaUpdateThreads(int inFlight) {
  // The first fetching thread and one for each further range but the pass's own.
  const int fetchers = std::clamp(inFlight, 1, kMaxRangesInFlight) - 1;
  return 1 + HashingLanes() + fetchers;
}

int DeltaUpdateConnections(int inFlight) {
  // The first fetching thread takes the update's own connection; the others
  // and the pass make one each.
  return std::clamp(inFlight, 1, kMaxRangesInFlight) - 1;
}

DeltaReport UpdateFromBlocks(HttpDownloader& downloader, TransferObserver& observer, const DeltaTarget& target,
                             IChunkSink& sink, ThreadPool& threads,
                             const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections, int inFlight) {
  try {
    Update update(downloader, observer, target, sink, threads, moreConnections, inFlight);
    return update.Run();
  } catch (const std::bad_alloc&) {
    // A map too large for the memory left: the file comes whole.
    DeltaReport report;
    report.end = DeltaEnd::FetchWhole;
    return report;
  }
}

}  // namespace cv
