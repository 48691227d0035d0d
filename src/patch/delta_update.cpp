#include "patch/delta_update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "patch/block_map.h"
#include "patch/block_match.h"
#include "download/byte_buffer.h"
#include "patch/chained_md5.h"
#include "download/local_file.h"
#include "hash/md5.h"
#include "platform/sync.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// The first request for a map asks for its header, the block table and the
// checkpoints it has at the publisher's tool's sizes; a map of smaller
// blocks or intervals needs a second request for the rest.
std::uint64_t FirstMapRead(std::uint64_t fileSize) {
  BlockMapHeader usual;
  usual.blockSize = kDefaultBlockSize;
  usual.checkpointInterval = kDefaultCheckpointInterval;
  usual.fileLength = fileSize;
  return usual.SubTableOffset();
}
// A block table with checkpoints longer than this is not read (a map that
// claims one is broken or lying): the file is fetched whole.
constexpr std::uint64_t kMaxBlockTable = 64ull * 1024 * 1024;
// Threads that hash the new file's intervals when its map has checkpoints:
// as many as hash eight at once (one where the processor hashes eight side
// by side, md5.h), which keeps up with the pass. More threads, each with
// fewer intervals queued, more often hash an interval alone: at 64 MiB,
// two threads of eight took 0.23 to 0.28 s of processor time an update
// against 0.20 to 0.24 s for one.
int HashingLanes() {
  const int atOnce = static_cast<int>(Md5StreamsAtOnce());
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int wanted = (static_cast<int>(kMd5MaxSideBySide) + atOnce - 1) / atOnce;
  return std::clamp(wanted, 1, std::min(cores, 4));
}
// Fetched pieces apart by at most this many bytes are fetched in one
// request with the bytes between: a request costs more than that.
constexpr std::uint64_t kGapLimit = 16 * 1024;
// No request asks for more than this (a piece is never split).
constexpr std::uint64_t kMaxRequest = 16ull * 1024 * 1024;
// Sub-block hashes of changed blocks this close in the map are asked for
// in one request.
constexpr std::uint64_t kSubTableGap = 4 * 1024;
// The pass that puts the new file together works in pieces of this size.
constexpr std::size_t kPassBuffer = 1024 * 1024;
// While a range arrives, its checked pieces are recorded at least this
// often: a range cut off by a stop or a broken connection is continued, not
// fetched again.
constexpr std::uint64_t kRecordStep = 1024 * 1024;
// A record longer than this is not one this program wrote.
constexpr std::size_t kMaxRecord = 16 * 1024 * 1024;

// The old copy, read through a reader of its own.
class OldCopy final : public IBlockSource {
 public:
  bool Open(const std::wstring& path) { return m_file.Open(path); }
  std::uint64_t Length() const override { return m_file.Length(); }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override { return m_file.ReadAt(offset, data, n); }

 private:
  FileReader m_file;
};

// A block the search has not found this far past where it would be, if
// nothing moved since the last block found, is taken as changed: fetched
// ahead of the pass, though the search may still find it further on.
constexpr std::uint64_t kSettleMargin = 2ull * 1024 * 1024;

// Forwards the stop requests alone: the map's bytes are not the file's.
class StopOnly final : public IDownloadState {
 public:
  explicit StopOnly(IDownloadState& inner) : m_inner(inner) {}
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  bool IsCancelled() override { return m_inner.IsCancelled(); }

 private:
  IDownloadState& m_inner;
};

std::string RecordHead(const DeltaTarget& t) { return "cvdelta 1 " + t.md5 + " " + std::to_string(t.size) + "\n"; }

// The ranges a record vouches for: nothing when it is missing, of another
// version of the file, or damaged.
std::optional<std::vector<FetchRange>> ReadRecord(const DeltaTarget& t) {
  const std::optional<std::string> text = ReadFileHead(t.recordPath, kMaxRecord);
  const std::string head = RecordHead(t);
  if (!text || text->size() >= kMaxRecord || text->compare(0, head.size(), head) != 0) return std::nullopt;
  std::vector<FetchRange> done;
  std::string_view rest = std::string_view(*text).substr(head.size());
  for (;;) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // the last line was cut off: ignored
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto first = ParseDecimal(line.substr(0, blank));
    const auto length = ParseDecimal(line.substr(blank + 1));
    if (!first || !length || *length == 0 || *first > t.size || *length > t.size - *first) return std::nullopt;
    done.push_back(FetchRange{*first, *length});
  }
  return done;
}

std::string RecordLine(const FetchRange& r) { return std::to_string(r.first) + " " + std::to_string(r.length) + "\n"; }

// Where the part of `r` that the record does not vouch for starts: past
// the recorded pieces at its start (r.first + r.length: all of it is
// there). `done` is in the order of the first bytes.
std::uint64_t UnrecordedFrom(const std::vector<FetchRange>& done, const FetchRange& r) {
  const std::uint64_t end = r.first + r.length;
  std::uint64_t at = r.first;
  for (const FetchRange& d : done) {
    if (d.first > at) break;
    if (at - d.first < d.length) at = std::min(end, d.first + d.length);
  }
  return at;
}

bool IsNoMapStatus(std::uint32_t status) { return status == 403 || status == 404 || status == 410; }

// The observer of the update's threads: its calls never overlap, and
// whatever ended the update first stops the others.
class SharedObserver final : public IDownloadState {
 public:
  explicit SharedObserver(IDownloadState& inner) : m_inner(inner) {}
  void OnStart(std::uint64_t total, std::uint64_t present) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnStart(total, present);
  }
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnProgress(total, chunk);
  }
  void OnCopied(std::uint64_t total, std::uint64_t bytes) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnCopied(total, bytes);
  }
  bool IsCancelled() override {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_ended.has_value() || m_inner.IsCancelled();
  }
  // Keeps the first end.
  void End(const DeltaReport& report) {
    std::lock_guard<Mutex> lock(m_mutex);
    if (!m_ended) m_ended = report;
  }
  std::optional<DeltaReport> Ended() {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_ended;
  }

 private:
  Mutex m_mutex;
  IDownloadState& m_inner;
  std::optional<DeltaReport> m_ended;  // guarded by m_mutex
};

// A run of blocks of the new file that the search passed without finding
// them, between two blocks the old copy holds (or an end of the file). A
// fetching thread plans it, with the sub-block hashes at its edges, and
// fetches what of it the old copy lacks; the pass in file order then takes
// its pieces.
struct Gap {
  std::uint64_t first = 0, end = 0;            // blocks [first, end)
  std::optional<std::uint64_t> before, after;  // where the old copy holds blocks first - 1 and end
  // Written by the thread that took the gap, read by the pass once `ready`.
  std::vector<DeltaPiece> pieces;
  std::vector<bool> inPartial;  // per piece: its bytes are in the partial file
  bool taken = false;           // guarded by the gaps' mutex
  bool ready = false;           // guarded by the gaps' mutex
};

// The search of the old copy on a thread of its own, followed by the pass
// while it runs. One thread is enough: it goes through the old copy several
// times faster than the pass can hash the new file.
class Search {
 public:
  Search(const BlockMapHeader& header, const std::vector<BlockSum>& blocks, ThreadPool& threads)
      : m_header(header), m_blocks(blocks), m_threads(threads), m_found(blocks.size()) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() { Stop(); }

  // False when the old copy cannot be read.
  bool Start(const std::wstring& path) {
    if (!m_old.Open(path)) return false;
    try {
      m_thread = m_threads.Run([this] { Run(); });
    } catch (const std::system_error&) {
      Run();  // no thread to be had: searched before the pass
    }
    return true;
  }
  // Asks the search to stop and waits for it.
  void Stop() {
    m_stop = true;
    m_thread.Join();
  }
  const MatchProgress& Found() const { return m_found; }
  bool Done() const { return m_finished.load(std::memory_order_acquire); }
  // The old copy could not be read (once Done).
  bool Failed() const { return m_failed.load(); }
  // Whether every window of the old copy starting at or below `offset` has been looked at.
  bool Passed(std::uint64_t offset) const { return Done() || m_scanned.load(std::memory_order_acquire) > offset; }
  std::uint64_t OldLength() const { return m_old.Length(); }

 private:
  void Run() {
    MatchFollower follower{m_found, m_scanned};
    std::optional<BlockMatches> m;
    try {
      m = MatchBlocks(m_header, m_blocks, m_old, [this] { return m_stop.load(); }, &follower);
    } catch (...) {
    }
    if (!m && !m_stop.load()) m_failed = true;
    m_finished.store(true, std::memory_order_release);
  }

  const BlockMapHeader& m_header;
  const std::vector<BlockSum>& m_blocks;
  ThreadPool& m_threads;
  OldCopy m_old;  // the search's own reader
  MatchProgress m_found;
  std::atomic<std::uint64_t> m_scanned{0};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  PooledJob m_thread;
};

class Update {
 public:
  Update(HttpDownloader& downloader, IDownloadState& observer, const DeltaTarget& target, IChunkSink& sink,
         ThreadPool& threads, const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections, int inFlight)
      : m_d(downloader),
        m_shared(observer),
        m_t(target),
        m_sink(sink),
        m_threads(threads),
        m_moreConnections(moreConnections),
        m_inFlight(std::clamp(inFlight, 1, kMaxRangesInFlight)) {}
  ~Update() {
    // Threads still fetching stop after their chunk in hand.
    m_shared.End(Failed(DownloadCancelled));
    StopFetchers();
  }

  DeltaReport Run();

 private:
  // A report with the counts so far (callable from any thread of the update).
  DeltaReport Report(DeltaEnd end, DownloadState state, FileFault fault) {
    std::lock_guard<Mutex> lock(m_fileMutex);
    DeltaReport r = m_report;
    r.end = end;
    r.state = state;
    r.fileFault = fault;
    return r;
  }
  DeltaReport End(DeltaEnd end) { return Report(end, DownloadOk, FileFault::None); }
  DeltaReport Failed(DownloadState state, FileFault fault = FileFault::None) {
    return Report(DeltaEnd::Failed, state, fault);
  }
  // A map request of `d` that did not bring its bytes.
  DeltaReport MapFailed(HttpDownloader& d, DownloadState state);
  // Appends the map's bytes [first, first + length) to `out`.
  DownloadState FetchMapPart(HttpDownloader& d, std::uint64_t first, std::uint64_t length, std::string& out,
                             std::uint64_t* total = nullptr);
  std::optional<DeltaReport> FetchSubHashes(HttpDownloader& d, const std::vector<std::uint64_t>& refine,
                                            std::map<std::uint64_t, std::vector<std::uint64_t>>& out);
  // Opens the partial file and its record: what a record of this version
  // vouches for is kept, anything else starts afresh.
  std::optional<DeltaReport> OpenPartial();
  // Whether the record vouches for all of [first, first + length).
  bool Recorded(std::uint64_t first, std::uint64_t length) const;

  // Plans `gap` and fetches what of it is not in the partial file yet.
  // `reads`: the calling thread's reads of the old copy.
  std::optional<DeltaReport> FetchGap(HttpDownloader& d, PlanReads& reads, Gap& gap);
  // One range of `pieces`; nothing when its bytes are in the partial file and the record.
  std::optional<DeltaReport> FetchOneRange(HttpDownloader& d, const std::vector<DeltaPiece>& pieces,
                                           const FetchRange& range);
  // Hands the gaps the search has passed, ahead of the pass, to the
  // fetching threads; an end when the search has ended the update.
  std::optional<DeltaReport> PlanAhead();
  bool Settled(std::uint64_t block) const;
  void Queue(Gap gap);
  // Starts a fetching thread: on the update's own connection (warm from the
  // map's requests) when `first`, else on a transport it makes.
  bool StartFetcher(bool first);
  void Fetcher(HttpDownloader& d);
  // The downloader the pass fetches a gap with: the update's own unless a
  // fetching thread has it, then one of the pass's own (nothing when no
  // transport can be made).
  HttpDownloader* PassDownloader();
  void StopFetchers();
  // Writes the copied pieces [from, to) into the partial file and feeds
  // every one, in order, to the MD5 of stretch `stretch` (see Assemble).
  std::optional<DeltaReport> Take(const std::vector<DeltaPiece>& pieces, const std::vector<bool>& inPartial,
                                  std::size_t from, std::size_t to, std::uint64_t stretch);
  // The pass, while the search and the fetching go on: each stretch of the
  // new file in file order (see Assemble).
  std::optional<DeltaReport> Assemble();

  HttpDownloader& m_d;
  SharedObserver m_shared;  // every call to the caller's observer goes through it
  const DeltaTarget& m_t;
  IChunkSink& m_sink;
  ThreadPool& m_threads;
  const std::function<std::unique_ptr<IHttpTransport>()>& m_moreConnections;
  const int m_inFlight;
  // The new file's MD5 checked through the map's checkpoints on threads of
  // the update's own; without it the caller's sink is fed.
  std::unique_ptr<ChainedMd5> m_chain;
  // The counts (the end is set only in the copies handed out), the partial
  // file and the record are guarded by m_fileMutex.
  DeltaReport m_report;
  Mutex m_fileMutex;
  LocalFile m_partial;
  LocalFile m_record;
  std::vector<FetchRange> m_done;  // the record's ranges, in order, merged; read only once made

  BlockMapHeader m_header;
  std::vector<BlockSum> m_blocks;
  OldCopy m_old;  // the pass's
  PlanReads m_passReads{m_old};  // the pass's reads of it for the gaps it plans
  std::unique_ptr<Search> m_search;
  // The planning ahead (the pass's thread only): blocks before m_planned
  // are found or in a queued gap; the last found block before it.
  std::uint64_t m_planned = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> m_lastFound;  // block, old offset

  // The gaps, in file order, and the threads that fetch them.
  Mutex m_gapMutex;
  ConditionVariable m_gapChanged;
  std::deque<Gap> m_gaps;         // guarded by m_gapMutex (its elements: see Gap)
  std::size_t m_untakenFrom = 0;  // guarded by m_gapMutex: the gaps before it are taken
  int m_idleFetchers = 0;         // guarded by m_gapMutex
  bool m_closing = false;         // guarded by m_gapMutex
  bool m_allQueued = false;       // guarded by m_gapMutex: every gap is queued; idle fetchers end
  std::vector<PooledJob> m_fetchers;  // the pass's thread only
  // The pass's thread only: whether the first fetching thread has m_d, and
  // then the pass's own connection, made when it first fetches a gap.
  bool m_ownConnectionLent = false;
  std::unique_ptr<IHttpTransport> m_passTransport;
  std::unique_ptr<HttpDownloader> m_passDownloader;
  bool m_passTransportFailed = false;
  ByteBuffer m_buffer;  // the pass's, when the caller's sink is fed
};

DeltaReport Update::MapFailed(HttpDownloader& d, DownloadState state) {
  if (state != DownloadNetworkError) return Failed(state, d.LastFileFault());
  const RequestFailure& f = d.LastFailure();
  if (f.transient) {
    DeltaReport failed = Failed(state);
    failed.failure = f;
    return failed;
  }
  // Refused or missing: the file comes whole, as it does from a server
  // without maps. Any other answer (a whole map for a range, a wrong
  // range) is a server that cannot be trusted with ranges.
  return End(IsNoMapStatus(f.status) ? DeltaEnd::NoMap : DeltaEnd::FetchWhole);
}

DownloadState Update::FetchMapPart(HttpDownloader& d, std::uint64_t first, std::uint64_t length, std::string& out,
                                   std::uint64_t* total) {
  StopOnly quiet(m_shared);
  const std::uint64_t before = out.size();
  const DownloadState r = d.FetchRange(
      &quiet, m_t.mapUrl, first, length, total != nullptr && *total != 0 ? std::optional<std::uint64_t>(*total) : std::nullopt,
      [&out](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
      },
      total);
  std::lock_guard<Mutex> lock(m_fileMutex);
  m_report.mapBytes += out.size() - before;
  return r;
}

std::optional<DeltaReport> Update::FetchSubHashes(HttpDownloader& d, const std::vector<std::uint64_t>& refine,
                                                  std::map<std::uint64_t, std::vector<std::uint64_t>>& out) {
  const std::uint64_t perBlock = m_header.blockSize / m_header.subBlockSize;
  const std::uint64_t subCount = m_header.SubBlockCount();
  const std::uint64_t mapLength = m_header.MapLength();
  // Runs of the sub-block table, in map order: [first sub-block, end).
  struct Run {
    std::uint64_t first, end;
  };
  std::vector<Run> runs;
  for (const std::uint64_t block : refine) {
    const std::uint64_t first = block * perBlock;
    const std::uint64_t end = std::min(first + perBlock, subCount);
    if (!runs.empty() && (first - runs.back().end) * kSubBlockSumSize <= kSubTableGap) {
      runs.back().end = end;
    } else {
      runs.push_back(Run{first, end});
    }
  }
  for (const Run& run : runs) {
    std::string bytes;
    std::uint64_t total = mapLength;
    const DownloadState r = FetchMapPart(d, m_header.SubTableOffset() + run.first * kSubBlockSumSize,
                                         (run.end - run.first) * kSubBlockSumSize, bytes, &total);
    if (r != DownloadOk) return MapFailed(d, r);
    const std::optional<std::vector<std::uint64_t>> hashes = ReadSubBlockHashes(bytes);
    if (!hashes || hashes->size() != run.end - run.first) return End(DeltaEnd::FetchWhole);
    for (const std::uint64_t block : refine) {
      const std::uint64_t first = block * perBlock;
      if (first < run.first || first >= run.end) continue;
      const std::uint64_t end = std::min(first + perBlock, subCount);
      out[block].assign(hashes->begin() + static_cast<std::ptrdiff_t>(first - run.first),
                        hashes->begin() + static_cast<std::ptrdiff_t>(end - run.first));
    }
  }
  return std::nullopt;
}

std::optional<DeltaReport> Update::OpenPartial() {
  if (!m_partial.Open(m_t.partialPath)) return Failed(DownloadFileError, m_partial.Fault());
  std::optional<std::vector<FetchRange>> done = ReadRecord(m_t);
  std::uint64_t partialLength = 0;
  if (!m_partial.Length(partialLength)) return Failed(DownloadFileError, m_partial.Fault());
  if (partialLength > m_t.size) done.reset();
  const bool emptied = !done;
  if (emptied) {
    // The observer hears it before the bytes go.
    m_shared.OnStart(m_t.size, 0);
    if (!m_partial.Truncate()) return Failed(DownloadFileError, m_partial.Fault());
    done.emplace();
  }
  std::sort(done->begin(), done->end(), [](const FetchRange& a, const FetchRange& b) { return a.first < b.first; });
  std::uint64_t kept = 0;
  std::string recordText = RecordHead(m_t);
  for (const FetchRange& r : *done) {
    if (!m_done.empty() && r.first <= m_done.back().first + m_done.back().length) {
      FetchRange& last = m_done.back();
      last.length = std::max(last.length, r.first + r.length - last.first);
    } else {
      m_done.push_back(r);
    }
  }
  for (const FetchRange& r : m_done) {
    kept += r.length;
    recordText += RecordLine(r);
  }
  // Written anew: merged, and no cut-off line to append to.
  if (!m_record.Open(m_t.recordPath) || !m_record.Truncate() ||
      !m_record.WriteAll(recordText.data(), recordText.size())) {
    return Failed(DownloadFileError, m_record.Fault());
  }
  if (!emptied) m_shared.OnStart(m_t.size, kept);
  return std::nullopt;
}

bool Update::Recorded(std::uint64_t first, std::uint64_t length) const {
  auto r = std::upper_bound(m_done.begin(), m_done.end(), first,
                            [](std::uint64_t at, const FetchRange& d) { return at < d.first; });
  if (r == m_done.begin()) return false;
  --r;
  return first + length <= r->first + r->length;
}

std::optional<DeltaReport> Update::FetchOneRange(HttpDownloader& d, const std::vector<DeltaPiece>& pieces,
                                                 const FetchRange& range) {
  // The pieces of the range are checked against their hashes as they arrive.
  std::size_t piece = static_cast<std::size_t>(
      std::lower_bound(pieces.begin(), pieces.end(), range.first,
                       [](const DeltaPiece& p, std::uint64_t at) { return p.offset < at; }) -
      pieces.begin());
  std::string held;  // the bytes of the piece being received
  std::uint64_t at = range.first;
  // The checked pieces from the start of the range: up to `checked`, of
  // which the record holds those up to `recorded`.
  std::uint64_t checked = range.first;
  std::uint64_t recorded = range.first;
  std::optional<FileFault> recordFault;
  const auto recordChecked = [&] {
    if (checked == recorded) return true;
    const std::string line = RecordLine(FetchRange{recorded, checked - recorded});
    std::lock_guard<Mutex> lock(m_fileMutex);
    if (!m_record.WriteAll(line.data(), line.size())) {
      recordFault = m_record.Fault();
      return false;
    }
    recorded = checked;
    return true;
  };
  bool wrongPiece = false;
  std::optional<FileFault> writeFault;
  const DownloadState r = d.FetchRange(&m_shared, m_t.url, range.first, range.length, m_t.size, [&](const char* data,
                                                                                                      std::size_t n) {
    {
      std::lock_guard<Mutex> lock(m_fileMutex);
      if (!m_partial.Seek(at) || !m_partial.WriteAll(data, n)) {
        writeFault = m_partial.Fault();
        return false;
      }
      m_report.fetched += n;
    }
    at += n;
    while (n > 0) {
      if (piece >= pieces.size()) {
        wrongPiece = true;
        return false;
      }
      const DeltaPiece& p = pieces[piece];
      const std::size_t take = std::min<std::size_t>(n, p.length - held.size());
      held.append(data, take);
      data += take;
      n -= take;
      if (held.size() == p.length) {
        if (StrongHash(held.data(), held.size()) != p.strong) {
          wrongPiece = true;
          return false;
        }
        held.clear();
        ++piece;
        checked = p.offset + p.length;
        if (checked - recorded >= kRecordStep && !recordChecked()) return false;
      }
    }
    return true;
  });
  // What arrived checked stays the partial file's, whatever ended the range.
  recordChecked();
  if (recordFault) return Failed(DownloadFileError, *recordFault);
  if (wrongPiece) return End(DeltaEnd::FetchWhole);
  if (writeFault) return Failed(DownloadFileError, *writeFault);
  if (r == DownloadNetworkError) {
    const RequestFailure& f = d.LastFailure();
    // An answer that is not the range asked for: this server's ranges
    // cannot be relied on.
    if (!f.transient && (f.status == 200 || f.status == 206)) return End(DeltaEnd::FetchWhole);
    DeltaReport failed = Failed(r);
    failed.failure = f;
    return failed;
  }
  if (r != DownloadOk) return Failed(r, d.LastFileFault());
  return std::nullopt;
}

std::optional<DeltaReport> Update::FetchGap(HttpDownloader& d, PlanReads& reads, Gap& gap) {
  // The gap's neighbours as the search found them; its blocks next to them
  // are refined by sub-blocks. Planned from the gap alone: a file's gaps
  // together cost as much as its blocks, however many there are.
  const BlockGap edges{gap.first, gap.end, gap.before, gap.after};
  std::map<std::uint64_t, std::vector<std::uint64_t>> subHashes;
  if (auto ended = FetchSubHashes(d, GapBlocksToRefine(edges, m_blocks.size()), subHashes)) return ended;
  if (m_shared.IsCancelled()) return Failed(DownloadCancelled);
  std::optional<std::vector<DeltaPiece>> pieces = PlanGap(m_header, m_blocks, edges, subHashes, reads);
  if (!pieces) return End(DeltaEnd::FetchWhole);
  const std::vector<FetchRange> ranges = cv::FetchRanges(*pieces, kGapLimit, kMaxRequest);
  // Which pieces come over the network (the bytes between nearby pieces too).
  std::vector<bool> inPartial(pieces->size(), false);
  std::size_t p = 0;
  for (const FetchRange& range : ranges) {
    while (p < pieces->size() && (*pieces)[p].offset < range.first) ++p;
    while (p < pieces->size() && (*pieces)[p].offset < range.first + range.length) inPartial[p++] = true;
  }
  for (const FetchRange& range : ranges) {
    // What the record holds at the range's start is not asked for again.
    std::uint64_t from = UnrecordedFrom(m_done, range);
    if (from > range.first && from < range.first + range.length) {
      // On the piece that holds it (a record of another plan of the same file).
      const auto q = std::upper_bound(pieces->begin(), pieces->end(), from,
                                      [](std::uint64_t at, const DeltaPiece& x) { return at < x.offset; });
      from = std::max(range.first, std::prev(q)->offset);
    }
    if (from >= range.first + range.length) continue;
    if (m_shared.IsCancelled()) return Failed(DownloadCancelled);
    if (auto ended = FetchOneRange(d, *pieces, FetchRange{from, range.first + range.length - from})) return ended;
  }
  gap.pieces = std::move(*pieces);
  gap.inPartial = std::move(inPartial);
  return std::nullopt;
}

bool Update::Settled(std::uint64_t block) const {
  // Where the block would be if nothing moved since the last block found;
  // a block that moved further than the margin is fetched, though the
  // search may find it later.
  const std::uint64_t B = m_header.blockSize;
  const std::uint64_t expected = m_lastFound ? m_lastFound->second + (block - m_lastFound->first) * B : block * B;
  const std::uint64_t length = m_search->OldLength();
  return m_search->Passed(expected >= length || length - expected <= kSettleMargin ? length : expected + kSettleMargin);
}

std::optional<DeltaReport> Update::PlanAhead() {
  const std::uint64_t n = m_blocks.size();
  // Read before the blocks: everything a finished search found is seen.
  const bool searched = m_search->Done();
  if (searched && m_search->Failed()) return End(DeltaEnd::FetchWhole);
  const MatchProgress& found = m_search->Found();
  while (m_planned < n) {
    if (const std::optional<std::uint64_t> at = found.At(m_planned)) {
      m_lastFound = std::make_pair(m_planned, *at);
      ++m_planned;
      continue;
    }
    // The blocks from here the search has passed without finding them, up
    // to a found one or the file's end.
    std::uint64_t end = m_planned;
    while (end < n && !found.At(end) && (searched || Settled(end))) ++end;
    if (end < n && !found.At(end)) break;  // not settled yet
    if (!found.AnyFound()) {
      // An old copy that holds nothing of the new file.
      if (searched) return End(DeltaEnd::FetchWhole);
      break;
    }
    Gap gap;
    gap.first = m_planned;
    gap.end = end;
    if (m_planned > 0) gap.before = found.At(m_planned - 1);
    if (end < n) gap.after = found.At(end);
    Queue(std::move(gap));
    m_planned = end;
  }
  if (m_planned == n) {
    // The fetching threads with nothing left to take close their
    // connections while the pass goes on.
    {
      std::lock_guard<Mutex> lock(m_gapMutex);
      if (m_allQueued) return std::nullopt;
      m_allQueued = true;
    }
    m_gapChanged.notify_all();
  }
  return std::nullopt;
}

void Update::Queue(Gap gap) {
  bool more = false;
  {
    std::lock_guard<Mutex> lock(m_gapMutex);
    m_gaps.push_back(std::move(gap));
    more = m_idleFetchers == 0;
  }
  m_gapChanged.notify_all();
  // The pass fetches on its own connection when it reaches a gap no one has
  // taken; the others are the fetching threads'.
  if (!more || !m_moreConnections || static_cast<int>(m_fetchers.size()) + 1 >= m_inFlight) return;
  StartFetcher(false);
}

bool Update::StartFetcher(bool first) {
  try {
    m_fetchers.push_back(m_threads.Run([this, first] {
      try {
        if (first) {
          Fetcher(m_d);
        } else if (std::unique_ptr<IHttpTransport> transport = m_moreConnections()) {
          HttpDownloader d(*transport);
          Fetcher(d);
        }
      } catch (...) {
        m_shared.End(Failed(DownloadFileError, FileFault::Other));
        m_gapChanged.notify_all();
      }
    }));
  } catch (const std::system_error&) {
    // Fewer connections: the pass takes what no one has.
    return false;
  }
  return true;
}

HttpDownloader* Update::PassDownloader() {
  if (!m_ownConnectionLent) return &m_d;
  if (!m_passDownloader && !m_passTransportFailed) {
    m_passTransport = m_moreConnections();
    m_passTransportFailed = !m_passTransport;
    if (m_passTransport) m_passDownloader = std::make_unique<HttpDownloader>(*m_passTransport);
  }
  return m_passDownloader.get();
}

void Update::Fetcher(HttpDownloader& d) {
  OldCopy old;
  if (!old.Open(m_t.oldPath)) {
    m_shared.End(End(DeltaEnd::FetchWhole));
    m_gapChanged.notify_all();
    return;
  }
  PlanReads reads(old);
  for (;;) {
    Gap* gap = nullptr;
    {
      std::unique_lock<Mutex> lock(m_gapMutex);
      ++m_idleFetchers;
      m_gapChanged.wait(lock, [&] {
        if (m_closing) return true;
        // Gaps are mostly taken in order: the search starts at the first
        // one that may not be.
        while (m_untakenFrom < m_gaps.size() && m_gaps[m_untakenFrom].taken) ++m_untakenFrom;
        if (m_untakenFrom == m_gaps.size()) return m_allQueued;
        gap = &m_gaps[m_untakenFrom];
        return true;
      });
      --m_idleFetchers;
      if (!gap) return;
      gap->taken = true;
    }
    const std::optional<DeltaReport> ended = FetchGap(d, reads, *gap);
    if (ended) m_shared.End(*ended);
    {
      std::lock_guard<Mutex> lock(m_gapMutex);
      if (!ended) gap->ready = true;
    }
    m_gapChanged.notify_all();
    if (ended) return;
  }
}

void Update::StopFetchers() {
  {
    std::lock_guard<Mutex> lock(m_gapMutex);
    m_closing = true;
  }
  m_gapChanged.notify_all();
  for (PooledJob& t : m_fetchers) t.Join();
  m_fetchers.clear();
}

std::optional<DeltaReport> Update::Take(const std::vector<DeltaPiece>& pieces, const std::vector<bool>& inPartial,
                                        std::size_t from, std::size_t to, std::uint64_t stretch) {
  std::size_t i = from;
  while (i < to) {
    // A run of pieces of one kind that follow each other in both files, up
    // to the buffer's size.
    const DeltaPiece& first = pieces[i];
    const bool copy = !inPartial[i] && first.oldOffset.has_value();
    std::uint64_t length = first.length;
    std::size_t next = i + 1;
    while (next < to && length + pieces[next].length <= kPassBuffer) {
      const DeltaPiece& p = pieces[next];
      const bool sameKind = copy ? (!inPartial[next] && p.oldOffset && *p.oldOffset == *first.oldOffset + length)
                                 : (inPartial[next] || !p.oldOffset);
      if (!sameKind) break;
      length += p.length;
      ++next;
    }
    // In parts of at most a buffer: the chain's own, so that its threads
    // hash the bytes where they were read, else the pass's.
    for (std::uint64_t done = 0; done < length;) {
      char* into = m_buffer.data();
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, m_buffer.size()));
      if (m_chain) {
        const ChainedMd5::Room room = m_chain->RoomFor(stretch);
        if (room.size == 0) return End(DeltaEnd::FetchWhole);
        into = reinterpret_cast<char*>(room.data);
        part = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, room.size));
      }
      const std::uint64_t offset = first.offset + done;
      if (copy) {
        if (!m_old.ReadAt(*first.oldOffset + done, into, part)) return End(DeltaEnd::FetchWhole);
        {
          std::lock_guard<Mutex> lock(m_fileMutex);
          if (!m_partial.Seek(offset) || !m_partial.WriteAll(into, part)) {
            return Failed(DownloadFileError, m_partial.Fault());
          }
          m_report.copied += part;
        }
        m_shared.OnCopied(m_t.size, part);
      } else {
        std::lock_guard<Mutex> lock(m_fileMutex);
        if (!m_partial.Seek(offset)) return Failed(DownloadFileError, m_partial.Fault());
        std::size_t got = 0;
        while (got < part) {
          const std::int64_t r = m_partial.Read(into + got, part - got);
          if (r < 0) return Failed(DownloadFileError, m_partial.Fault());
          // The partial file is shorter than its record says: not this program's.
          if (r == 0) return End(DeltaEnd::FetchWhole);
          got += static_cast<std::size_t>(r);
        }
      }
      if (m_chain) {
        m_chain->Filled(part);
      } else {
        m_sink.Feed(into, part);
      }
      done += part;
    }
    i = next;
  }
  return std::nullopt;
}

std::optional<DeltaReport> Update::Assemble() {
  const std::uint64_t n = m_blocks.size();
  const std::uint64_t B = m_header.blockSize;
  // A step takes at most a chain's buffer (see below), else the pass's.
  const std::uint64_t perRun = std::max<std::uint64_t>(1, (m_chain ? ChainedMd5::kBufferSize : kPassBuffer) / B);
  // The stretches the pass puts together, each in file order: the MD5's
  // intervals when the chain checks it, in any order among them (the pass
  // goes on with another while one waits for a gap, and the search need not
  // have settled the blocks before a stretch for it to be taken); else the
  // whole file, in order, for the caller's sink. The chain's threads hash
  // several intervals side by side: the pass goes through as many
  // stretches (a group) in turn, a step of each, so that they have them.
  const std::uint64_t perStretch = m_chain ? m_header.checkpointInterval / B : n;
  const std::uint64_t stretches = (n + perStretch - 1) / perStretch;
  const std::uint64_t inTurn = m_chain ? m_chain->IntervalsAtOnce() : 1;
  const auto stretchEnd = [&](std::uint64_t s) { return std::min(n, (s + 1) * perStretch); };
  std::vector<std::uint64_t> cursor(stretches);  // per stretch, its first block not taken yet
  for (std::uint64_t s = 0; s < stretches; ++s) cursor[s] = s * perStretch;
  // With the chain the bytes are read into its buffers.
  if (!m_chain) m_buffer.Reserve(kPassBuffer);
  if (m_chain) {
    m_chain->Reset();
  } else {
    m_sink.Reset();
  }
  // What the pass can take next in a stretch: a fetched gap's pieces, or
  // blocks the search has found (once found, a block is never planned into
  // a gap); nothing while it waits for a gap or for the search.
  struct Step {
    Gap* gap = nullptr;     // the gap's pieces, else found blocks
    std::uint64_t end = 0;  // the block after the step
  };
  const auto stepIn = [&](std::uint64_t s) -> std::optional<Step> {
    const std::uint64_t at = cursor[s];
    const std::uint64_t stop = stretchEnd(s);
    if (at >= stop) return std::nullopt;
    std::uint64_t limit = std::min(stop, at + perRun);
    {
      std::lock_guard<Mutex> lock(m_gapMutex);
      // The gap that holds the block, or else the first one after it.
      const auto after = std::upper_bound(m_gaps.begin(), m_gaps.end(), at,
                                          [](std::uint64_t block, const Gap& g) { return block < g.first; });
      if (after != m_gaps.begin() && std::prev(after)->end > at) {
        Gap& gap = *std::prev(after);
        if (!gap.ready) return std::nullopt;
        return Step{&gap, std::min(gap.end, stop)};
      }
      if (after != m_gaps.end()) limit = std::min(limit, after->first);
    }
    std::uint64_t end = at;
    while (end < limit && m_search->Found().At(end)) ++end;
    if (end == at) return std::nullopt;
    return Step{nullptr, end};
  };
  std::uint64_t lowest = 0;   // every stretch before it is complete
  std::uint64_t current = 0;  // the stretch in hand
  std::vector<DeltaPiece> run;
  std::vector<bool> runInPartial;
  while (lowest < stretches) {
    if (m_shared.IsCancelled()) {
      if (std::optional<DeltaReport> ended = m_shared.Ended()) return ended;
      return Failed(DownloadCancelled);
    }
    // Bytes that are not the file's, or checkpoints that lie: no use going on.
    if (m_chain && m_chain->Failed()) return End(DeltaEnd::FetchWhole);
    if (auto ended = PlanAhead()) return ended;
    // The stretch in hand if it can go on, else the next one of its group
    // that can, else the first one that can.
    std::optional<Step> step;
    const std::uint64_t group = current - current % inTurn;
    for (std::uint64_t k = 0; !step && k < inTurn; ++k) {
      const std::uint64_t s = group + (current - group + k) % inTurn;
      if (s < stretches && (step = stepIn(s))) current = s;
    }
    for (std::uint64_t s = lowest; !step && s < stretches; ++s) {
      if ((step = stepIn(s))) current = s;
    }
    if (!step) {
      // Nothing to take yet: the first gap no one has taken is fetched on
      // the pass's own connection, unless a fetching thread is idle (it is
      // about to take it, on a connection already made); else a little wait
      // for the search or the fetching threads.
      Gap* untaken = nullptr;
      HttpDownloader* d = nullptr;
      {
        std::unique_lock<Mutex> lock(m_gapMutex);
        const auto nextUntaken = [&] {
          while (m_untakenFrom < m_gaps.size() && m_gaps[m_untakenFrom].taken) ++m_untakenFrom;
          return m_untakenFrom < m_gaps.size() && m_idleFetchers == 0;
        };
        if (nextUntaken()) {
          // A connection of the pass's own is made outside the lock.
          lock.unlock();
          d = PassDownloader();
          lock.lock();
        }
        if (d && nextUntaken()) {
          untaken = &m_gaps[m_untakenFrom];
          untaken->taken = true;
        } else {
          m_gapChanged.wait_for(lock, std::chrono::milliseconds(2));
        }
      }
      if (untaken) {
        if (auto ended = FetchGap(*d, m_passReads, *untaken)) return ended;
        {
          std::lock_guard<Mutex> lock(m_gapMutex);
          untaken->ready = true;
        }
        m_gapChanged.notify_all();
      }
      continue;
    }
    const std::uint64_t at = cursor[current];
    if (step->gap) {
      // The gap's pieces within the stretch: a gap's blocks are planned as
      // whole pieces or sub-blocks, so they are cut at blocks.
      const std::vector<DeltaPiece>& pieces = step->gap->pieces;
      const auto pieceAt = [&](std::uint64_t offset) {
        return static_cast<std::size_t>(
            std::lower_bound(pieces.begin(), pieces.end(), offset,
                             [](const DeltaPiece& p, std::uint64_t o) { return p.offset < o; }) -
            pieces.begin());
      };
      const std::size_t from = pieceAt(at * B);
      const std::size_t to = pieceAt(step->end * B);
      if (from >= to || pieces[from].offset != at * B || (to < pieces.size() && pieces[to].offset != step->end * B)) {
        return End(DeltaEnd::FetchWhole);
      }
      if (auto ended = Take(pieces, step->gap->inPartial, from, to, current)) return ended;
    } else {
      run.clear();
      runInPartial.clear();
      for (std::uint64_t i = at; i < step->end; ++i) {
        const DeltaPiece piece{i * B, m_header.BlockLength(i), m_search->Found().At(i), m_blocks[i].strong};
        runInPartial.push_back(Recorded(piece.offset, piece.length));
        run.push_back(piece);
      }
      if (auto ended = Take(run, runInPartial, 0, run.size(), current)) return ended;
    }
    cursor[current] = step->end;
    while (lowest < stretches && cursor[lowest] == stretchEnd(lowest)) ++lowest;
    current = current - current % inTurn + (current % inTurn + 1) % inTurn;
  }
  return std::nullopt;
}

DeltaReport Update::Run() {
  // The map's header and block table.
  std::string map;
  std::uint64_t mapTotal = 0;
  DownloadState r = FetchMapPart(m_d, 0, FirstMapRead(m_t.size), map, &mapTotal);
  if (r != DownloadOk) return MapFailed(m_d, r);
  const std::optional<BlockMapHeader> header = ReadBlockMapHeader(std::string_view(map).substr(0, kBlockMapHeaderSize));
  if (!header || header->md5 != m_t.md5 || header->fileLength != m_t.size || header->MapLength() != mapTotal) {
    return End(DeltaEnd::FetchWhole);
  }
  m_header = *header;
  const std::uint64_t tableEnd = m_header.SubTableOffset();
  if (tableEnd - kBlockMapHeaderSize > kMaxBlockTable) return End(DeltaEnd::FetchWhole);
  if (map.size() < tableEnd) {
    r = FetchMapPart(m_d, map.size(), tableEnd - map.size(), map, &mapTotal);
    if (r != DownloadOk) return MapFailed(m_d, r);
  }
  const std::string_view tables(map);
  const std::uint64_t checkpointsAt = m_header.CheckpointOffset();
  std::optional<std::vector<BlockSum>> blocks =
      ReadBlockTable(m_header, tables.substr(kBlockMapHeaderSize, checkpointsAt - kBlockMapHeaderSize));
  std::optional<std::vector<DigestState>> checkpoints =
      ReadCheckpoints(m_header, tables.substr(checkpointsAt, tableEnd - checkpointsAt));
  if (!blocks || !checkpoints) return End(DeltaEnd::FetchWhole);
  m_blocks = std::move(*blocks);
  map.clear();
  map.shrink_to_fit();
  if (!m_old.Open(m_t.oldPath)) return End(DeltaEnd::FetchWhole);
  if (m_blocks.empty()) return End(DeltaEnd::FetchWhole);

  // The search, the fetching of what it did not find and the pass go on at
  // once: the pass takes each block as soon as it is found or fetched. The
  // search begins first (a thread not made ahead takes milliseconds to
  // start under Wine), then the hashing threads and the partial file.
  m_search = std::make_unique<Search>(m_header, m_blocks, m_threads);
  if (!m_search->Start(m_t.oldPath)) return End(DeltaEnd::FetchWhole);
  if (m_header.checkpointInterval != 0) {
    m_chain = std::make_unique<ChainedMd5>(m_header, std::move(*checkpoints), HashingLanes(), m_threads);
    if (!m_chain->Start()) m_chain.reset();
  }
  // The first fetching thread waits for the first gap on the connection
  // the map came over, so that the first gap costs neither a thread's start
  // nor a new connection.
  if (m_moreConnections && m_inFlight > 1) m_ownConnectionLent = StartFetcher(true);
  if (auto ended = OpenPartial()) return *ended;
  std::optional<DeltaReport> ended = Assemble();
  if (!ended && m_chain && !m_chain->Verified()) ended = End(DeltaEnd::FetchWhole);
  if (ended) {
    // What ended the update first: a fetching thread's doubt or failure
    // stops the pass's own request, which then only reports the stop.
    m_shared.End(*ended);
    ended = m_shared.Ended();
  }
  m_search->Stop();
  StopFetchers();
  if (ended) return *ended;
  DeltaReport assembled = End(DeltaEnd::Assembled);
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

DeltaReport UpdateFromBlocks(HttpDownloader& downloader, IDownloadState& observer, const DeltaTarget& target,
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
