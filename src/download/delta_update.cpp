#include "download/delta_update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "download/block_map.h"
#include "download/block_match.h"
#include "download/local_file.h"
#include "platform/sync.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// The first request for a map asks for its header and the block table it
// has at the publisher's tool's block size; a map of smaller blocks needs a
// second request for the rest of its table.
std::uint64_t FirstMapRead(std::uint64_t fileSize) {
  const std::uint64_t blocks = fileSize / kDefaultBlockSize + (fileSize % kDefaultBlockSize != 0 ? 1 : 0);
  return kBlockMapHeaderSize + kBlockSumSize * blocks;
}
// A block table longer than this is not read (a map that claims one is
// broken or lying): the file is fetched whole.
constexpr std::uint64_t kMaxBlockTable = 64ull * 1024 * 1024;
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

// The old copy, or a part of it, [first, first + length), read through a
// reader of its own.
class OldCopy final : public IBlockSource {
 public:
  bool Open(const std::wstring& path) { return Open(path, 0, UINT64_MAX); }
  // `length` is cut to the file's end.
  bool Open(const std::wstring& path, std::uint64_t first, std::uint64_t length) {
    if (!m_file.Open(path) || first > m_file.Length()) return false;
    m_first = first;
    m_length = std::min(length, m_file.Length() - first);
    return true;
  }
  std::uint64_t Length() const override { return m_length; }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override {
    return offset <= m_length && n <= m_length - offset && m_file.ReadAt(m_first + offset, data, n);
  }

 private:
  FileReader m_file;
  std::uint64_t m_first = 0, m_length = 0;
};

// An old copy at least this long is searched in two halves at once.
constexpr std::uint64_t kSplitSearchFrom = 32ull * 1024 * 1024;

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

// The observer of the ranges in flight: its calls never overlap, and a
// range that ended the update stops the others.
class SharedObserver final : public IDownloadState {
 public:
  explicit SharedObserver(IDownloadState& inner) : m_inner(inner) {}
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnProgress(total, chunk);
  }
  bool IsCancelled() override {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_ended.has_value() || m_inner.IsCancelled();
  }
  // Keeps the first end; true when this one is it.
  bool End(const DeltaReport& report) {
    std::lock_guard<Mutex> lock(m_mutex);
    if (m_ended) return false;
    m_ended = report;
    return true;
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

class Update {
 public:
  Update(HttpDownloader& downloader, IDownloadState& observer, const DeltaTarget& target, IChunkSink& sink,
         const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections, int inFlight)
      : m_d(downloader),
        m_obs(observer),
        m_t(target),
        m_sink(sink),
        m_moreConnections(moreConnections),
        m_inFlight(inFlight) {}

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
  // A map request that did not bring its bytes.
  DeltaReport MapFailed(DownloadState state);
  // Appends the map's bytes [first, first + length) to `out`.
  DownloadState FetchMapPart(std::uint64_t first, std::uint64_t length, std::string& out,
                             std::uint64_t* total = nullptr);
  std::optional<DeltaReport> FetchSubHashes(const std::vector<std::uint64_t>& refine);
  // Fetches `todo` (parts of the plan's ranges, each starting on a piece).
  std::optional<DeltaReport> FetchRanges(const std::vector<FetchRange>& todo, LocalFile& partial, LocalFile& record);
  // One range; nothing when its bytes are in the partial file and the record.
  std::optional<DeltaReport> FetchOneRange(HttpDownloader& d, const FetchRange& range, SharedObserver& obs,
                                           LocalFile& partial, LocalFile& record);
  // What the old copy holds of the new file; a long copy is searched in
  // two halves at once, the second on a thread of this call's own.
  std::optional<BlockMatches> Match();
  std::optional<DeltaReport> PutTogether(const std::vector<bool>& fetchedPiece, LocalFile& partial);

  HttpDownloader& m_d;
  IDownloadState& m_obs;
  const DeltaTarget& m_t;
  IChunkSink& m_sink;
  const std::function<std::unique_ptr<IHttpTransport>()>& m_moreConnections;
  const int m_inFlight;
  // The counts (the end is set only in the copies handed out); `fetched`,
  // the partial file and the record are guarded by m_fileMutex while
  // ranges are in flight.
  DeltaReport m_report;
  Mutex m_fileMutex;

  BlockMapHeader m_header;
  std::vector<BlockSum> m_blocks;
  std::map<std::uint64_t, std::vector<std::uint64_t>> m_subHashes;
  OldCopy m_old;
  std::vector<DeltaPiece> m_pieces;
};

DeltaReport Update::MapFailed(DownloadState state) {
  if (state != DownloadNetworkError) return Failed(state, m_d.LastFileFault());
  const RequestFailure& f = m_d.LastFailure();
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

DownloadState Update::FetchMapPart(std::uint64_t first, std::uint64_t length, std::string& out,
                                   std::uint64_t* total) {
  StopOnly quiet(m_obs);
  const std::uint64_t before = out.size();
  const DownloadState r = m_d.FetchRange(
      &quiet, m_t.mapUrl, first, length, total != nullptr && *total != 0 ? std::optional<std::uint64_t>(*total) : std::nullopt,
      [&out](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
      },
      total);
  m_report.mapBytes += out.size() - before;
  return r;
}

std::optional<DeltaReport> Update::FetchSubHashes(const std::vector<std::uint64_t>& refine) {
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
    const DownloadState r = FetchMapPart(m_header.SubTableOffset() + run.first * kSubBlockSumSize,
                                         (run.end - run.first) * kSubBlockSumSize, bytes, &total);
    if (r != DownloadOk) return MapFailed(r);
    const std::optional<std::vector<std::uint64_t>> hashes = ReadSubBlockHashes(bytes);
    if (!hashes || hashes->size() != run.end - run.first) return End(DeltaEnd::FetchWhole);
    for (const std::uint64_t block : refine) {
      const std::uint64_t first = block * perBlock;
      if (first < run.first || first >= run.end) continue;
      const std::uint64_t end = std::min(first + perBlock, subCount);
      m_subHashes[block].assign(hashes->begin() + static_cast<std::ptrdiff_t>(first - run.first),
                                hashes->begin() + static_cast<std::ptrdiff_t>(end - run.first));
    }
  }
  return std::nullopt;
}

std::optional<DeltaReport> Update::FetchOneRange(HttpDownloader& d, const FetchRange& range, SharedObserver& obs,
                                                 LocalFile& partial, LocalFile& record) {
  // The pieces of the range are checked against their hashes as they arrive.
  std::size_t piece = static_cast<std::size_t>(
      std::lower_bound(m_pieces.begin(), m_pieces.end(), range.first,
                       [](const DeltaPiece& p, std::uint64_t at) { return p.offset < at; }) -
      m_pieces.begin());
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
    if (!record.WriteAll(line.data(), line.size())) {
      recordFault = record.Fault();
      return false;
    }
    recorded = checked;
    return true;
  };
  bool wrongPiece = false;
  std::optional<FileFault> writeFault;
  const DownloadState r = d.FetchRange(&obs, m_t.url, range.first, range.length, m_t.size, [&](const char* data,
                                                                                                 std::size_t n) {
    {
      std::lock_guard<Mutex> lock(m_fileMutex);
      if (!partial.Seek(at) || !partial.WriteAll(data, n)) {
        writeFault = partial.Fault();
        return false;
      }
      m_report.fetched += n;
    }
    at += n;
    while (n > 0) {
      if (piece >= m_pieces.size()) {
        wrongPiece = true;
        return false;
      }
      const DeltaPiece& p = m_pieces[piece];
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

std::optional<DeltaReport> Update::FetchRanges(const std::vector<FetchRange>& ranges, LocalFile& partial,
                                               LocalFile& record) {
  SharedObserver obs(m_obs);
  Mutex queueMutex;
  std::size_t next = 0;  // guarded by queueMutex
  const auto work = [&](HttpDownloader& d) {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard<Mutex> lock(queueMutex);
        if (next >= ranges.size()) return;
        i = next++;
      }
      if (obs.IsCancelled()) {
        obs.End(Failed(DownloadCancelled));
        return;
      }
      std::optional<DeltaReport> end;
      try {
        end = FetchOneRange(d, ranges[i], obs, partial, record);
      } catch (...) {
        end = Failed(DownloadFileError, FileFault::Other);
      }
      if (end) {
        obs.End(*end);
        return;
      }
    }
  };

  const std::size_t left = ranges.size();
  const std::size_t helpers =
      m_moreConnections ? std::min<std::size_t>(static_cast<std::size_t>(std::clamp(m_inFlight, 1, kMaxRangesInFlight) - 1),
                                              left > 0 ? left - 1 : 0)
                      : 0;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back([&] {
        try {
          std::unique_ptr<IHttpTransport> transport = m_moreConnections();
          if (!transport) return;
          HttpDownloader more(*transport);
          work(more);
        } catch (...) {
          obs.End(Failed(DownloadFileError, FileFault::Other));
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer ranges in flight
    }
  }
  work(m_d);
  for (std::thread& t : threads) t.join();
  // Every range was fetched when nothing ended the fetching.
  return obs.Ended();
}

std::optional<BlockMatches> Update::Match() {
  std::atomic<bool> stop{false};
  const auto cancelled = [this, &stop] {
    if (m_obs.IsCancelled()) stop = true;
    return stop.load();
  };
  const std::uint64_t length = m_old.Length();
  if (length < kSplitSearchFrom) return MatchBlocks(m_header, m_blocks, m_old, cancelled);
  // The halves overlap by a block less a byte: every window is in one of them.
  const std::uint64_t half = length / 2;
  OldCopy second;
  if (!second.Open(m_t.oldPath, half, length - half)) return std::nullopt;
  OldCopy first;
  if (!first.Open(m_t.oldPath, 0, half + m_header.blockSize - 1)) return std::nullopt;
  std::optional<BlockMatches> secondMatches;
  std::atomic<bool> secondDone{false};
  std::thread other;
  try {
    other = std::thread([&] {
      try {
        secondMatches = MatchBlocks(m_header, m_blocks, second, [&stop] { return stop.load(); });
      } catch (...) {
        stop = true;
      }
      secondDone = true;
    });
  } catch (const std::system_error&) {
    return MatchBlocks(m_header, m_blocks, m_old, cancelled);
  }
  std::optional<BlockMatches> matches = MatchBlocks(m_header, m_blocks, first, cancelled);
  if (!matches) stop = true;
  // The stop requests are still answered while the other half goes on.
  while (!secondDone.load()) {
    cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  other.join();
  if (!matches || !secondMatches || stop.load()) return std::nullopt;
  for (std::size_t i = 0; i < matches->oldOffset.size(); ++i) {
    if (!matches->oldOffset[i] && secondMatches->oldOffset[i]) matches->oldOffset[i] = half + *secondMatches->oldOffset[i];
  }
  return matches;
}

std::optional<DeltaReport> Update::PutTogether(const std::vector<bool>& fetchedPiece, LocalFile& partial) {
  std::vector<char> buffer(kPassBuffer);
  m_sink.Reset();
  std::size_t i = 0;
  while (i < m_pieces.size()) {
    if (m_obs.IsCancelled()) return Failed(DownloadCancelled);
    // A run of pieces of one kind that follow each other in both files, up
    // to the buffer's size.
    const DeltaPiece& first = m_pieces[i];
    const bool copy = !fetchedPiece[i] && first.oldOffset.has_value();
    std::uint64_t length = first.length;
    std::size_t next = i + 1;
    while (next < m_pieces.size() && length + m_pieces[next].length <= kPassBuffer) {
      const DeltaPiece& p = m_pieces[next];
      const bool sameKind = copy ? (!fetchedPiece[next] && p.oldOffset && *p.oldOffset == *first.oldOffset + length)
                                 : (fetchedPiece[next] || !p.oldOffset);
      if (!sameKind) break;
      length += p.length;
      ++next;
    }
    const auto n = static_cast<std::size_t>(length);
    if (copy) {
      if (!m_old.ReadAt(*first.oldOffset, buffer.data(), n)) return End(DeltaEnd::FetchWhole);
      if (!partial.Seek(first.offset) || !partial.WriteAll(buffer.data(), n)) {
        return Failed(DownloadFileError, partial.Fault());
      }
      m_report.copied += length;
      m_obs.OnCopied(m_t.size, length);
    } else {
      if (!partial.Seek(first.offset)) return Failed(DownloadFileError, partial.Fault());
      std::size_t got = 0;
      while (got < n) {
        const std::int64_t r = partial.Read(buffer.data() + got, n - got);
        if (r < 0) return Failed(DownloadFileError, partial.Fault());
        // The partial file is shorter than its record says: not this program's.
        if (r == 0) return End(DeltaEnd::FetchWhole);
        got += static_cast<std::size_t>(r);
      }
    }
    m_sink.Feed(buffer.data(), n);
    i = next;
  }
  return std::nullopt;
}

DeltaReport Update::Run() {
  // The map's header and block table.
  std::string map;
  std::uint64_t mapTotal = 0;
  DownloadState r = FetchMapPart(0, FirstMapRead(m_t.size), map, &mapTotal);
  if (r != DownloadOk) return MapFailed(r);
  const std::optional<BlockMapHeader> header = ReadBlockMapHeader(std::string_view(map).substr(0, kBlockMapHeaderSize));
  if (!header || header->md5 != m_t.md5 || header->fileLength != m_t.size || header->MapLength() != mapTotal) {
    return End(DeltaEnd::FetchWhole);
  }
  m_header = *header;
  const std::uint64_t tableLength = m_header.BlockCount() * kBlockSumSize;
  if (tableLength > kMaxBlockTable) return End(DeltaEnd::FetchWhole);
  const std::uint64_t tableEnd = kBlockMapHeaderSize + tableLength;
  if (map.size() < tableEnd) {
    r = FetchMapPart(map.size(), tableEnd - map.size(), map, &mapTotal);
    if (r != DownloadOk) return MapFailed(r);
  }
  std::optional<std::vector<BlockSum>> blocks =
      ReadBlockTable(m_header, std::string_view(map).substr(kBlockMapHeaderSize, tableLength));
  if (!blocks) return End(DeltaEnd::FetchWhole);
  m_blocks = std::move(*blocks);
  map.clear();
  map.shrink_to_fit();

  // What the old copy holds of the new file.
  if (!m_old.Open(m_t.oldPath)) return End(DeltaEnd::FetchWhole);
  const std::optional<BlockMatches> matches = Match();
  if (!matches) return m_obs.IsCancelled() ? Failed(DownloadCancelled) : End(DeltaEnd::FetchWhole);
  if (matches->MatchedBlocks() == 0) return End(DeltaEnd::FetchWhole);
  if (auto ended = FetchSubHashes(BlocksToRefine(*matches))) return *ended;
  std::optional<std::vector<DeltaPiece>> pieces = PlanPieces(m_header, m_blocks, *matches, m_subHashes, m_old);
  if (!pieces) return End(DeltaEnd::FetchWhole);
  m_pieces = std::move(*pieces);
  const std::vector<FetchRange> ranges = cv::FetchRanges(m_pieces, kGapLimit, kMaxRequest);

  // Which pieces come over the network (the bytes between nearby pieces too).
  std::vector<bool> fetchedPiece(m_pieces.size(), false);
  {
    std::size_t p = 0;
    for (const FetchRange& range : ranges) {
      while (p < m_pieces.size() && m_pieces[p].offset < range.first) ++p;
      while (p < m_pieces.size() && m_pieces[p].offset < range.first + range.length) fetchedPiece[p++] = true;
    }
  }

  // The partial file and its record: what a record of this version
  // vouches for is kept, anything else starts afresh.
  LocalFile partial;
  if (!partial.Open(m_t.partialPath)) return Failed(DownloadFileError, partial.Fault());
  std::optional<std::vector<FetchRange>> done = ReadRecord(m_t);
  std::uint64_t partialLength = 0;
  if (!partial.Length(partialLength)) return Failed(DownloadFileError, partial.Fault());
  if (partialLength > m_t.size) done.reset();
  if (!done) {
    if (!partial.Truncate()) return Failed(DownloadFileError, partial.Fault());
    done.emplace();
  }
  // What of each range is still to fetch: the record's pieces at its start are kept.
  std::sort(done->begin(), done->end(),
            [](const FetchRange& a, const FetchRange& b) { return a.first < b.first; });
  std::vector<FetchRange> todo;
  std::uint64_t kept = 0;
  std::string recordText = RecordHead(m_t);
  for (const FetchRange& range : ranges) {
    std::uint64_t from = UnrecordedFrom(*done, range);
    if (from > range.first && from < range.first + range.length) {
      // On the piece that holds it (a record of another plan of the same file).
      const auto p = std::upper_bound(m_pieces.begin(), m_pieces.end(), from,
                                      [](std::uint64_t at, const DeltaPiece& q) { return at < q.offset; });
      from = std::max(range.first, std::prev(p)->offset);
    }
    if (from > range.first) {
      kept += from - range.first;
      recordText += RecordLine(FetchRange{range.first, from - range.first});
    }
    if (from < range.first + range.length) todo.push_back(FetchRange{from, range.first + range.length - from});
  }
  // Written anew: only the ranges this plan uses, and no cut-off line to append to.
  LocalFile record;
  if (!record.Open(m_t.recordPath) || !record.Truncate() || !record.WriteAll(recordText.data(), recordText.size())) {
    return Failed(DownloadFileError, record.Fault());
  }
  m_obs.OnStart(m_t.size, kept);

  if (auto ended = FetchRanges(todo, partial, record)) return *ended;
  if (auto ended = PutTogether(fetchedPiece, partial)) return *ended;
  return End(DeltaEnd::Assembled);
}

}  // namespace

DeltaReport UpdateFromBlocks(HttpDownloader& downloader, IDownloadState& observer, const DeltaTarget& target,
                             IChunkSink& sink, const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections,
                             int inFlight) {
  try {
    Update update(downloader, observer, target, sink, moreConnections, inFlight);
    return update.Run();
  } catch (const std::bad_alloc&) {
    // A map too large for the memory left: the file comes whole.
    DeltaReport report;
    report.end = DeltaEnd::FetchWhole;
    return report;
  }
}

}  // namespace cv
