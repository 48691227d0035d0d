// The plans of the pieces of a patch update (block_match.h): the blocks to
// refine, the pieces of the file or of one gap, and the requests for them.
#include "patch/block_match.h"

#include <algorithm>

namespace cv {

// A block is named when it is unmatched and a neighbour is matched. For example, matches [yes, no,
// no, no, yes] give blocks 1 and 3 but not 2. The list comes out increasing because i only grows.
std::vector<std::uint64_t> BlocksToRefine(const BlockMatches& matches) {
  const auto& m = matches.oldOffset;
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i]) continue;
    if ((i > 0 && m[i - 1]) || (i + 1 < m.size() && m[i + 1])) out.push_back(i);
  }
  return out;
}

std::optional<bool> PlanReads::Holds(Place place, std::uint64_t offset, std::uint32_t n, std::uint64_t hash) {
  const std::uint64_t length = m_old.Length();
  // A range that runs past the file's end gives false, not nothing, so it does not count as a read
  // failure. The check is written as length - offset so that offset + n cannot overflow.
  if (offset > length || length - offset < n) return false;
  const Window* in = nullptr;
  for (const Window& w : m_windows) {
    // Any of the three windows that covers [offset, offset + n) is used, whatever place it was
    // read for.
    if (offset >= w.first && offset - w.first <= w.bytes.size() && w.bytes.size() - (offset - w.first) >= n) {
      in = &w;
      break;
    }
  }
  if (in == nullptr) {
    Window& w = m_windows[place];
    // If no window covers the range, the asked place's window is read again from offset: at least
    // n and kWindow bytes, cut at the file's end. For example, length 100000, offset 90000 and n
    // 4096 read 10000 bytes.
    const std::uint64_t end = std::min(length, offset + std::max<std::uint64_t>(n, kWindow));
    w.bytes.resize(static_cast<std::size_t>(end - offset));
    w.first = offset;
    if (!m_old.ReadAt(offset, w.bytes.data(), w.bytes.size())) {
      // The window is emptied so that bytes from a failed read never serve a later call.
      w.bytes.clear();
      return std::nullopt;
    }
    in = &w;
  }
  return StrongHash(in->bytes.data() + (offset - in->first), n) == hash;
}

namespace {

// PlanPieces for blocks [firstBlock, endBlock) of a file of `count` blocks,
// with `matchedAt(i)` telling where the old file holds block i (asked only
// for the blocks planned and their neighbours).
template <typename MatchedAt>
std::optional<std::vector<DeltaPiece>> PlanBlocks(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                                  const MatchedAt& matchedAt,
                                                  const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                                  PlanReads& reads, std::uint64_t firstBlock, std::uint64_t endBlock) {
  const std::uint64_t count = header.BlockCount();
  // The sub-block size must be nonzero and must divide the block size. A file of no blocks skips
  // this check, since its loop never runs.
  if (static_cast<std::uint64_t>(blocks.size()) != count ||
      (count != 0 && (header.subBlockSize == 0 || header.blockSize % header.subBlockSize != 0)))
    return std::nullopt;
  const std::uint64_t B = header.blockSize;
  const std::uint64_t S = header.subBlockSize;

  std::vector<DeltaPiece> pieces;
  // endBlock is capped at count, so the default UINT64_MAX plans the whole file.
  for (std::uint64_t i = firstBlock; i < std::min(count, endBlock); ++i) {
    const std::uint64_t start = i * B;
    const std::uint32_t length = header.BlockLength(i);
    if (const std::optional<std::uint64_t> at = matchedAt(i)) {
      pieces.push_back({start, length, at, blocks[i].strong});
      continue;
    }
    const auto sub = subHashes.find(i);
    // The count rounds up. For example, length 10000 and S 4096 give 3 sub-blocks, the last of
    // 1808 bytes.
    const std::uint64_t subCount = (length + S - 1) / S;
    // A table of the wrong size is treated as absent, so the whole block is fetched.
    if (sub == subHashes.end() || sub->second.size() != subCount) {
      pieces.push_back({start, length, std::nullopt, blocks[i].strong});
      continue;
    }
    const std::optional<std::uint64_t> prevAt = i > 0 ? matchedAt(i - 1) : std::nullopt;
    const std::optional<std::uint64_t> nextAt = i + 1 < count ? matchedAt(i + 1) : std::nullopt;
    const bool hasPrev = prevAt.has_value();
    const bool hasNext = nextAt.has_value();
    const std::uint64_t prev = prevAt.value_or(0);
    const std::uint64_t next = nextAt.value_or(0);
    for (std::uint64_t k = 0; k < subCount; ++k) {
      const std::uint64_t within = k * S;
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(S, length - within));
      const std::uint64_t hash = sub->second[k];
      DeltaPiece piece{start + within, n, std::nullopt, hash};
      // Where the previous block's match puts it, then where the next one's
      // does (unless both put it at the same place: nothing moved).
      if (hasPrev) {
        // The previous block sits at prev in the old file, so this block would start at prev + B.
        // For example, prev 8192, B 4096 and within 1024 give 13312.
        const std::uint64_t o = prev + B + within;
        const auto ok = reads.Holds(PlanReads::AfterPrevious, o, n, hash);
        if (!ok) return std::nullopt;
        if (*ok) piece.oldOffset = o;
      }
      // next >= B - within keeps o from going below zero. When next == prev + 2B, this place
      // equals the one already tried. For example, prev 8192, next 16384 and B 4096 both give
      // 12288 + within.
      if (!piece.oldOffset && hasNext && next >= B - within && !(hasPrev && next == prev + 2 * B)) {
        const std::uint64_t o = next - (B - within);
        const auto ok = reads.Holds(PlanReads::BeforeNext, o, n, hash);
        if (!ok) return std::nullopt;
        if (*ok) piece.oldOffset = o;
      }
      // Where it was: bytes before a change near the file's start have no
      // matched block before them.
      if (!piece.oldOffset && (!hasPrev || prev + B != start) && (!hasNext || next != start + B)) {
        const auto ok = reads.Holds(PlanReads::Where, start + within, n, hash);
        if (!ok) return std::nullopt;
        if (*ok) piece.oldOffset = start + within;
      }
      pieces.push_back(piece);
    }
  }
  return pieces;
}

}  // namespace

std::optional<std::vector<DeltaPiece>> PlanPieces(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                                  const BlockMatches& matches,
                                                  const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                                  IBlockSource& old, std::uint64_t firstBlock,
                                                  std::uint64_t endBlock) {
  if (matches.oldOffset.size() != blocks.size()) return std::nullopt;
  const auto& at = matches.oldOffset;
  // Each call gets its own PlanReads, so no window is kept between calls.
  PlanReads reads(old);
  return PlanBlocks(header, blocks, [&at](std::uint64_t i) { return at[i]; }, subHashes, reads, firstBlock,
                    endBlock);
}

std::vector<std::uint64_t> GapBlocksToRefine(const BlockGap& gap, std::uint64_t blockCount) {
  std::vector<std::uint64_t> out;
  if (gap.first >= gap.end) return out;
  // A gap of one block with both neighbours found is named once. For example, gap [5, 6) gives
  // [5].
  if (gap.first > 0 && gap.before) out.push_back(gap.first);
  if (gap.end < blockCount && gap.after && (out.empty() || out.back() != gap.end - 1)) out.push_back(gap.end - 1);
  return out;
}

std::optional<std::vector<DeltaPiece>> PlanGap(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                               const BlockGap& gap,
                                               const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                               PlanReads& reads) {
  // An empty gap (first == end) is accepted and plans no pieces.
  if (gap.first > gap.end || gap.end > blocks.size()) return std::nullopt;
  // Only the neighbours are matched: the gap's own blocks are not.
  const auto matchedAt = [&gap](std::uint64_t i) -> std::optional<std::uint64_t> {
    if (gap.first > 0 && i == gap.first - 1) return gap.before;
    // PlanBlocks asks for block gap.end only when it is below count.
    if (i == gap.end) return gap.after;
    return std::nullopt;
  };
  return PlanBlocks(header, blocks, matchedAt, subHashes, reads, gap.first, gap.end);
}

std::vector<FetchRange> FetchRanges(const std::vector<DeltaPiece>& pieces, std::uint64_t gapLimit,
                                    std::uint64_t maxRequest) {
  std::vector<FetchRange> out;
  std::optional<FetchRange> open;
  for (const DeltaPiece& p : pieces) {
    if (p.oldOffset) continue;
    if (open) {
      const std::uint64_t end = open->first + open->length;
      const std::uint64_t merged = p.offset + p.length - open->first;
      // The pieces come in order, so a fetched piece joins the open range only after its end. For
      // example, take open [0, 4096), a piece at 6144 of 4096 bytes, gapLimit 4096 and a large
      // maxRequest. They merge into [0, 10240), and the copied bytes 4096..6144 are then fetched
      // too. A piece larger than maxRequest still becomes a range of its own.
      if (p.offset >= end && p.offset - end <= gapLimit && merged <= maxRequest) {
        open->length = merged;
        continue;
      }
      out.push_back(*open);
    }
    open = FetchRange{p.offset, p.length};
  }
  if (open) out.push_back(*open);
  return out;
}

}  // namespace cv
