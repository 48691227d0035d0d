#include "patch/delta_gaps.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "patch/block_map.h"

namespace cv {

namespace {

// Fetched pieces apart by at most this many bytes are fetched in one
// request with the bytes between: a request costs more than that.
constexpr std::uint64_t kGapLimit = 16 * 1024;
// No request asks for more than this (a piece is never split).
constexpr std::uint64_t kMaxRequest = 16ull * 1024 * 1024;
// While a range arrives, its checked pieces are recorded at least this
// often: a range cut off by a stop or a broken connection is continued, not
// fetched again.
constexpr std::uint64_t kRecordStep = 1024 * 1024;

// The bytes of one range as they arrive: written at their place in the
// partial file, checked piece by piece against the plan's hashes, and the
// checked pieces from the range's start recorded now and then.
class ArrivingRange {
 public:
  ArrivingRange(DeltaOutput& output, const std::vector<DeltaPiece>& pieces, const FetchRange& range)
      : m_output(output),
        m_pieces(pieces),
        m_piece(static_cast<std::size_t>(
            std::lower_bound(pieces.begin(), pieces.end(), range.first,
                             [](const DeltaPiece& p, std::uint64_t at) { return p.offset < at; }) -
            pieces.begin())),
        m_at(range.first),
        m_checked(range.first),
        m_recorded(range.first) {}

  // The next `n` bytes of the range: false ends its fetch (a write that
  // failed, a piece that failed its hash, bytes past the last piece, a
  // record that could not be written).
  bool Take(const char* data, std::size_t n) {
    if (const std::optional<FileFault> fault = m_output.WriteFetched(m_at, data, n)) {
      writeFault = fault;
      return false;
    }
    m_at += n;
    while (n > 0) {
      if (m_piece >= m_pieces.size()) {
        wrongPiece = true;
        return false;
      }
      const DeltaPiece& p = m_pieces[m_piece];
      const std::size_t take = std::min<std::size_t>(n, p.length - m_held.size());
      m_held.append(data, take);
      data += take;
      n -= take;
      if (m_held.size() == p.length && !PieceEnded(p)) return false;
    }
    return true;
  }

  // Records the pieces checked since the last record: false when the
  // record cannot be written.
  bool RecordChecked() {
    if (m_checked == m_recorded) return true;
    if (const std::optional<FileFault> fault = m_output.Record(FetchRange{m_recorded, m_checked - m_recorded})) {
      recordFault = fault;
      return false;
    }
    m_recorded = m_checked;
    return true;
  }

  bool wrongPiece = false;
  std::optional<FileFault> writeFault;
  std::optional<FileFault> recordFault;

 private:
  // Piece `p` is in hand: checked, and recorded a step at a time.
  bool PieceEnded(const DeltaPiece& p) {
    if (StrongHash(m_held.data(), m_held.size()) != p.strong) {
      wrongPiece = true;
      return false;
    }
    m_held.clear();
    ++m_piece;
    m_checked = p.offset + p.length;
    return m_checked - m_recorded < kRecordStep || RecordChecked();
  }

  DeltaOutput& m_output;
  const std::vector<DeltaPiece>& m_pieces;
  std::size_t m_piece;  // the piece being received
  std::string m_held;   // its bytes so far
  std::uint64_t m_at;   // where the next byte goes
  // The checked pieces from the start of the range: up to m_checked, of
  // which the record holds those up to m_recorded.
  std::uint64_t m_checked;
  std::uint64_t m_recorded;
};

// Which of `pieces` come over the network in `ranges` (the bytes between
// nearby pieces too).
std::vector<bool> FetchedPieces(const std::vector<DeltaPiece>& pieces, const std::vector<FetchRange>& ranges) {
  std::vector<bool> inPartial(pieces.size(), false);
  std::size_t p = 0;
  for (const FetchRange& range : ranges) {
    while (p < pieces.size() && pieces[p].offset < range.first) ++p;
    while (p < pieces.size() && pieces[p].offset < range.first + range.length) inPartial[p++] = true;
  }
  return inPartial;
}

}  // namespace

std::optional<DeltaReport> GapFetch::Fetch(HttpDownloader& d, PlanReads& reads, Gap& gap) {
  // The gap's neighbours as the search found them; its blocks next to them
  // are refined by sub-blocks. Planned from the gap alone: a file's gaps
  // together cost as much as its blocks, however many there are.
  const BlockGap edges{gap.first, gap.end, gap.before, gap.after};
  std::map<std::uint64_t, std::vector<std::uint64_t>> subHashes;
  if (auto ended = m_mapParts.FetchSubHashes(d, m_map.header, GapBlocksToRefine(edges, m_map.blocks.size()),
                                             subHashes)) {
    return ended;
  }
  if (m_observer.IsCancelled()) return m_output.Failed(DownloadCancelled);
  std::optional<std::vector<DeltaPiece>> pieces = PlanGap(m_map.header, m_map.blocks, edges, subHashes, reads);
  if (!pieces) return m_output.End(DeltaEnd::FetchWhole);
  const std::vector<FetchRange> ranges = cv::FetchRanges(*pieces, kGapLimit, kMaxRequest);
  std::vector<bool> inPartial = FetchedPieces(*pieces, ranges);
  for (const FetchRange& range : ranges) {
    // What the record holds at the range's start is not asked for again.
    std::uint64_t from = m_output.UnrecordedFrom(range);
    if (from > range.first && from < range.first + range.length) {
      // On the piece that holds it (a record of another plan of the same file).
      const auto q = std::upper_bound(pieces->begin(), pieces->end(), from,
                                      [](std::uint64_t at, const DeltaPiece& x) { return at < x.offset; });
      from = std::max(range.first, std::prev(q)->offset);
    }
    if (from >= range.first + range.length) continue;
    if (m_observer.IsCancelled()) return m_output.Failed(DownloadCancelled);
    if (auto ended = FetchOneRange(d, *pieces, FetchRange{from, range.first + range.length - from})) return ended;
  }
  gap.pieces = std::move(*pieces);
  gap.inPartial = std::move(inPartial);
  return std::nullopt;
}

std::optional<DeltaReport> GapFetch::FetchOneRange(HttpDownloader& d, const std::vector<DeltaPiece>& pieces,
                                                   const FetchRange& range) {
  ArrivingRange arriving(m_output, pieces, range);
  const TransferResult r =
      d.FetchRange(&m_observer, m_t.url, range.first, range.length, m_t.size,
                   [&arriving](const char* data, std::size_t n) { return arriving.Take(data, n); });
  // What arrived checked stays the partial file's, whatever ended the range.
  arriving.RecordChecked();
  if (arriving.recordFault) return m_output.Failed(DownloadFileError, *arriving.recordFault);
  if (arriving.wrongPiece) return m_output.End(DeltaEnd::FetchWhole);
  if (arriving.writeFault) return m_output.Failed(DownloadFileError, *arriving.writeFault);
  return RangeEnded(r);
}

std::optional<DeltaReport> GapFetch::RangeEnded(const TransferResult& r) {
  if (r.kind == DownloadNetworkError) {
    const RequestFailure& f = r.failure;
    // An answer that is not the range asked for: this server's ranges
    // cannot be relied on.
    if (!f.transient && (f.status == 200 || f.status == 206)) return m_output.End(DeltaEnd::FetchWhole);
    return m_output.Failed(r);
  }
  if (!r.Ok()) return m_output.Failed(r);
  return std::nullopt;
}

}  // namespace cv
