#include "patch/delta_pass.h"

#include <algorithm>

namespace cv {

namespace {

// The pass that puts the new file together works in pieces of this size.
constexpr std::size_t kPassBuffer = 1024 * 1024;
// A block the search has not found this far past where it would be, if
// nothing moved since the last block found, is taken as changed: fetched
// ahead of the pass, though the search may still find it further on.
constexpr std::uint64_t kSettleMargin = 2ull * 1024 * 1024;

}  // namespace

bool GapPlanner::Settled(const Search& search, std::uint64_t block) const {
  // Where the block would be if nothing moved since the last block found;
  // a block that moved further than the margin is fetched, though the
  // search may find it later.
  const std::uint64_t B = m_map.header.blockSize;
  const std::uint64_t expected = m_lastFound ? m_lastFound->second + (block - m_lastFound->first) * B : block * B;
  const std::uint64_t length = search.OldLength();
  return search.Passed(expected >= length || length - expected <= kSettleMargin ? length : expected + kSettleMargin);
}

std::optional<DeltaReport> GapPlanner::PlanAhead(const Search& search) {
  const std::uint64_t n = m_map.blocks.size();
  // Read before the blocks: everything a finished search found is seen.
  const bool searched = search.Done();
  if (searched && search.Failed()) return m_output.End(DeltaEnd::FetchWhole);
  const MatchProgress& found = search.Found();
  while (m_planned < n) {
    if (const std::optional<std::uint64_t> at = found.At(m_planned)) {
      m_lastFound = std::make_pair(m_planned, *at);
      ++m_planned;
      continue;
    }
    // The blocks from here the search has passed without finding them, up
    // to a found one or the file's end.
    std::uint64_t end = m_planned;
    while (end < n && !found.At(end) && (searched || Settled(search, end))) ++end;
    if (end < n && !found.At(end)) break;  // not settled yet
    if (!found.AnyFound()) {
      // An old copy that holds nothing of the new file.
      if (searched) return m_output.End(DeltaEnd::FetchWhole);
      break;
    }
    Gap gap;
    gap.first = m_planned;
    gap.end = end;
    if (m_planned > 0) gap.before = found.At(m_planned - 1);
    if (end < n) gap.after = found.At(end);
    m_fetchers.Queue(std::move(gap));
    m_planned = end;
  }
  if (m_planned == n) m_fetchers.AllQueued();
  return std::nullopt;
}

std::optional<DeltaReport> AssemblyPass::Run(const Search& search, ChainedMd5* chain) {
  m_search = &search;
  m_chain = chain;
  LayOut();
  while (m_lowest < m_stretches) {
    if (m_shared.IsCancelled()) {
      if (std::optional<DeltaReport> ended = m_shared.Ended()) return ended;
      return m_output.Failed(DownloadCancelled);
    }
    // Bytes that are not the file's, or checkpoints that lie: no use going on.
    if (m_chain && m_chain->Failed()) return m_output.End(DeltaEnd::FetchWhole);
    if (auto ended = m_planner.PlanAhead(search)) return ended;
    const std::optional<Step> step = NextStep();
    if (!step) {
      if (auto ended = m_fetchers.FetchUntakenOrWait(m_passReads)) return ended;
      continue;
    }
    if (auto ended = TakeStep(*step)) return ended;
    m_cursor[m_current] = step->end;
    while (m_lowest < m_stretches && m_cursor[m_lowest] == StretchEnd(m_lowest)) ++m_lowest;
    m_current = m_current - m_current % m_inTurn + (m_current % m_inTurn + 1) % m_inTurn;
  }
  return std::nullopt;
}

void AssemblyPass::LayOut() {
  const std::uint64_t n = m_map.blocks.size();
  const std::uint64_t B = m_map.header.blockSize;
  // A step takes at most a chain's buffer (see Take), else the pass's.
  m_perRun = std::max<std::uint64_t>(1, (m_chain ? ChainedMd5::kBufferSize : kPassBuffer) / B);
  // The stretches the pass puts together, each in file order: the MD5's
  // intervals when the chain checks it, in any order among them (the pass
  // goes on with another while one waits for a gap, and the search need not
  // have settled the blocks before a stretch for it to be taken); else the
  // whole file, in order, for the caller's sink. The chain's threads hash
  // several intervals side by side: the pass goes through as many
  // stretches (a group) in turn, a step of each, so that they have them.
  m_perStretch = m_chain ? m_map.header.checkpointInterval / B : n;
  m_stretches = (n + m_perStretch - 1) / m_perStretch;
  m_inTurn = m_chain ? m_chain->IntervalsAtOnce() : 1;
  m_cursor.resize(m_stretches);
  for (std::uint64_t s = 0; s < m_stretches; ++s) m_cursor[s] = s * m_perStretch;
  m_lowest = 0;
  m_current = 0;
  // With the chain the bytes are read into its buffers.
  if (!m_chain) m_buffer.Reserve(kPassBuffer);
  if (m_chain) {
    m_chain->Reset();
  } else {
    m_sink.Reset();
  }
}

std::uint64_t AssemblyPass::StretchEnd(std::uint64_t s) const {
  return std::min<std::uint64_t>(m_map.blocks.size(), (s + 1) * m_perStretch);
}

std::optional<AssemblyPass::Step> AssemblyPass::StepIn(std::uint64_t s) {
  const std::uint64_t at = m_cursor[s];
  const std::uint64_t stop = StretchEnd(s);
  if (at >= stop) return std::nullopt;
  std::uint64_t limit = std::min(stop, at + m_perRun);
  const GapFetchers::Place place = m_fetchers.Locate(at);
  if (place.gap) {
    if (!place.ready) return std::nullopt;
    return Step{place.gap, std::min(place.gap->end, stop)};
  }
  if (place.nextGap) limit = std::min(limit, *place.nextGap);
  std::uint64_t end = at;
  while (end < limit && m_search->Found().At(end)) ++end;
  if (end == at) return std::nullopt;
  return Step{nullptr, end};
}

std::optional<AssemblyPass::Step> AssemblyPass::NextStep() {
  std::optional<Step> step;
  const std::uint64_t group = m_current - m_current % m_inTurn;
  for (std::uint64_t k = 0; !step && k < m_inTurn; ++k) {
    const std::uint64_t s = group + (m_current - group + k) % m_inTurn;
    if (s < m_stretches && (step = StepIn(s))) m_current = s;
  }
  for (std::uint64_t s = m_lowest; !step && s < m_stretches; ++s) {
    if ((step = StepIn(s))) m_current = s;
  }
  return step;
}

std::optional<DeltaReport> AssemblyPass::TakeStep(const Step& step) {
  const std::uint64_t B = m_map.header.blockSize;
  const std::uint64_t at = m_cursor[m_current];
  if (step.gap) {
    // The gap's pieces within the stretch: a gap's blocks are planned as
    // whole pieces or sub-blocks, so they are cut at blocks.
    const std::vector<DeltaPiece>& pieces = step.gap->pieces;
    const auto pieceAt = [&](std::uint64_t offset) {
      return static_cast<std::size_t>(
          std::lower_bound(pieces.begin(), pieces.end(), offset,
                           [](const DeltaPiece& p, std::uint64_t o) { return p.offset < o; }) -
          pieces.begin());
    };
    const std::size_t from = pieceAt(at * B);
    const std::size_t to = pieceAt(step.end * B);
    if (from >= to || pieces[from].offset != at * B || (to < pieces.size() && pieces[to].offset != step.end * B)) {
      return m_output.End(DeltaEnd::FetchWhole);
    }
    return Take(pieces, step.gap->inPartial, from, to);
  }
  m_run.clear();
  m_runInPartial.clear();
  for (std::uint64_t i = at; i < step.end; ++i) {
    const DeltaPiece piece{i * B, m_map.header.BlockLength(i), m_search->Found().At(i), m_map.blocks[i].strong};
    m_runInPartial.push_back(m_output.Recorded(piece.offset, piece.length));
    m_run.push_back(piece);
  }
  return Take(m_run, m_runInPartial, 0, m_run.size());
}

std::size_t AssemblyPass::RunEnd(const std::vector<DeltaPiece>& pieces, const std::vector<bool>& inPartial,
                                 std::size_t i, std::size_t to, bool copy, std::uint64_t& length) const {
  const DeltaPiece& first = pieces[i];
  length = first.length;
  std::size_t next = i + 1;
  while (next < to && length + pieces[next].length <= kPassBuffer) {
    const DeltaPiece& p = pieces[next];
    const bool sameKind = copy ? (!inPartial[next] && p.oldOffset && *p.oldOffset == *first.oldOffset + length)
                               : (inPartial[next] || !p.oldOffset);
    if (!sameKind) break;
    length += p.length;
    ++next;
  }
  return next;
}

std::optional<DeltaReport> AssemblyPass::Take(const std::vector<DeltaPiece>& pieces,
                                              const std::vector<bool>& inPartial, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to) {
    // A run of pieces of one kind that follow each other in both files.
    const bool copy = !inPartial[i] && pieces[i].oldOffset.has_value();
    std::uint64_t length = 0;
    const std::size_t next = RunEnd(pieces, inPartial, i, to, copy, length);
    if (auto ended = TakeRun(pieces[i], copy, length)) return ended;
    i = next;
  }
  return std::nullopt;
}

std::optional<DeltaReport> AssemblyPass::TakeRun(const DeltaPiece& first, bool copy, std::uint64_t length) {
  // In parts of at most a buffer: the chain's own, so that its threads
  // hash the bytes where they were read, else the pass's.
  for (std::uint64_t done = 0; done < length;) {
    char* into = m_buffer.data();
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, m_buffer.size()));
    if (m_chain) {
      const ChainedMd5::Room room = m_chain->RoomFor(m_current);
      if (room.size == 0) return m_output.End(DeltaEnd::FetchWhole);
      into = reinterpret_cast<char*>(room.data);
      part = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, room.size));
    }
    const std::uint64_t offset = first.offset + done;
    if (copy) {
      if (!m_old.ReadAt(*first.oldOffset + done, into, part)) return m_output.End(DeltaEnd::FetchWhole);
      if (const std::optional<FileFault> fault = m_output.WriteCopied(offset, into, part)) {
        return m_output.Failed(DownloadFileError, *fault);
      }
      m_shared.OnCopied(m_t.size, part);
    } else if (auto ended = m_output.ReadBack(offset, into, part)) {
      return ended;
    }
    if (m_chain) {
      m_chain->Filled(part);
    } else {
      m_sink.Feed(into, part);
    }
    done += part;
  }
  return std::nullopt;
}

}  // namespace cv
