#include "patch/block_match.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "patch/block_checksum.h"

namespace cv {

IBlockSource::~IBlockSource() = default;

std::uint64_t BlockMatches::MatchedBlocks() const {
  return static_cast<std::uint64_t>(std::count_if(oldOffset.begin(), oldOffset.end(),
                                                  [](const std::optional<std::uint64_t>& o) { return o.has_value(); }));
}

MatchProgress::MatchProgress(std::size_t blocks) : m_at(new std::atomic<std::uint64_t>[blocks]) {
  for (std::size_t i = 0; i < blocks; ++i) m_at[i].store(0, std::memory_order_relaxed);
}

void MatchProgress::Found(std::size_t block, std::uint64_t oldOffset) {
  std::uint64_t none = 0;
  m_at[block].compare_exchange_strong(none, oldOffset + 1, std::memory_order_acq_rel);
  m_any.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> MatchProgress::At(std::size_t block) const {
  const std::uint64_t v = m_at[block].load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return v - 1;
}

namespace {

// The old file is read in pieces of this size (plus a window carried over).
// A larger buffer is more fresh memory to fault in on every update; 4 MiB
// pieces showed in a profile as page faults, without a faster search.
constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kFirstRead = 256 * 1024;

// The full-length blocks of the new file, found by weak value: a bitmap on
// the weak value's low bits turns away nearly every window before any
// search, and the entries sorted by (weak, strong) hold the blocks that
// share both sums together.
class BlockIndex {
 public:
  explicit BlockIndex(const std::vector<BlockSum>& blocks, std::size_t fullBlocks) {
    m_entries.reserve(fullBlocks);
    for (std::size_t i = 0; i < fullBlocks; ++i) m_entries.push_back({blocks[i].weak, blocks[i].strong, i});
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
      if (a.weak != b.weak) return a.weak < b.weak;
      if (a.strong != b.strong) return a.strong < b.strong;
      return a.index < b.index;
    });
    m_weaks.reserve(m_entries.size());
    for (const Entry& e : m_entries) m_weaks.push_back(e.weak);
    // About 256 bits per block keeps false hits near 1 in 256 byte
    // positions of data the new file lacks, within 1 << 27 bits (16 MiB).
    unsigned bits = 16;
    while (bits < 27 && (std::uint64_t{1} << bits) < std::uint64_t{256} * fullBlocks) ++bits;
    m_mask = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
    m_bitmap.assign((std::size_t{1} << bits) / 64, 0);
    for (const Entry& e : m_entries) {
      const std::uint32_t b = e.weak & m_mask;
      m_bitmap[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }

  bool MayHold(std::uint32_t weak) const {
    const std::uint32_t b = weak & m_mask;
    return (m_bitmap[b >> 6] >> (b & 63)) & 1;
  }

  bool HasWeak(std::uint32_t weak) const { return std::binary_search(m_weaks.begin(), m_weaks.end(), weak); }

  // Marks every block with both sums as held at `offset` (unless already
  // found elsewhere); returns one of them (preferring one marked now), or
  // nothing when no block has both.
  std::optional<std::size_t> Mark(std::uint32_t weak, std::uint64_t strong, std::uint64_t offset,
                                  std::vector<std::optional<std::uint64_t>>& found, MatchFollower* follower) const {
    auto it = std::lower_bound(m_weaks.begin(), m_weaks.end(), weak);
    std::optional<std::size_t> any, fresh;
    for (auto e = m_entries.begin() + (it - m_weaks.begin()); e != m_entries.end() && e->weak == weak; ++e) {
      if (e->strong != strong) continue;
      if (!any) any = e->index;
      if (!found[e->index]) {
        found[e->index] = offset;
        if (follower) follower->progress.Found(e->index, offset);
        if (!fresh) fresh = e->index;
      }
    }
    return fresh ? fresh : any;
  }

 private:
  struct Entry {
    std::uint32_t weak;
    std::uint64_t strong;
    std::size_t index;
  };
  std::vector<Entry> m_entries;
  std::vector<std::uint32_t> m_weaks;
  std::vector<std::uint64_t> m_bitmap;
  std::uint32_t m_mask = 0;
};

// A sliding view of the old file: [pos, pos + len) is in `data`.
class OldReader {
 public:
  OldReader(IBlockSource& old, std::uint64_t length, std::size_t blockSize)
      : m_old(old),
        m_length(length),
        m_capacity(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(kReadChunk, blockSize) + blockSize + 1, length))),
        m_data(new unsigned char[m_capacity]),
        m_firstRead(std::max<std::size_t>(kFirstRead, blockSize + 1)) {}

  std::uint64_t Pos() const { return m_pos; }
  std::uint64_t End() const { return m_pos + m_len; }
  const unsigned char* At(std::uint64_t offset) const { return m_data.get() + (offset - m_pos); }

  // Keeps [from, End()) and fills the rest of the buffer from the file: at
  // first a little more than a block, then twice what the last read
  // brought, so that the first blocks are found at once rather than after
  // a whole buffer of memory that may never have been touched.
  bool Refill(std::uint64_t from) {
    const auto keep = static_cast<std::size_t>(End() - from);
    std::memmove(m_data.get(), At(from), keep);
    m_pos = from;
    m_len = keep;
    m_read = std::max(m_read * 2, m_firstRead);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({m_capacity - keep, m_read, m_length - End()}));
    if (n != 0 && !m_old.ReadAt(End(), m_data.get() + keep, n)) return false;
    m_len += n;
    return true;
  }

 private:
  IBlockSource& m_old;
  std::uint64_t m_length;
  std::size_t m_capacity;
  std::unique_ptr<unsigned char[]> m_data;
  std::uint64_t m_pos = 0;
  std::size_t m_len = 0;
  std::size_t m_firstRead;
  std::size_t m_read = 0;  // the last read's size
};

}  // namespace

std::optional<BlockMatches> MatchBlocks(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                        IBlockSource& old, const std::function<bool()>& cancelled,
                                        MatchFollower* follower) {
  if (static_cast<std::uint64_t>(blocks.size()) != header.BlockCount()) return std::nullopt;
  BlockMatches matches;
  matches.oldOffset.assign(blocks.size(), std::nullopt);
  if (blocks.empty()) {
    if (follower) follower->scanned.store(old.Length(), std::memory_order_release);
    return matches;
  }

  const std::size_t B = header.blockSize;
  const std::uint64_t oldLength = old.Length();
  const std::uint32_t lastLength = header.BlockLength(blocks.size() - 1);
  const std::size_t fullBlocks = lastLength == B ? blocks.size() : blocks.size() - 1;
  auto& found = matches.oldOffset;

  if (fullBlocks != 0 && oldLength >= B) {
    const BlockIndex index(blocks, fullBlocks);
    const std::uint64_t outFactor = block_checksum::Power(block_checksum::kMultiplier, B);
    constexpr std::uint64_t P = block_checksum::kMultiplier;
    constexpr std::uint64_t P2 = P * P;
    const std::uint64_t* T = block_checksum::kByteValues.v;
    // What a byte leaving the window takes out of the polynomial.
    std::uint64_t leaving[256];
    for (int c = 0; c < 256; ++c) leaving[c] = T[c] * outFactor;
    OldReader reader(old, oldLength, B);
    std::uint64_t p = 0;         // the window's start
    std::uint64_t h = 0;         // its polynomial, when `rolling`
    bool rolling = false;
    // The block that would follow the last match (fullBlocks: none).
    std::size_t expected = fullBlocks;
    while (p + B <= oldLength) {
      if (p + B > reader.End()) {
        if (follower) follower->scanned.store(p, std::memory_order_release);
        if (cancelled && cancelled()) return std::nullopt;
        if (!reader.Refill(p)) return std::nullopt;
      }
      const unsigned char* w = reader.At(p);
      // Right after a match the next block most often follows: its strong
      // hash alone settles that, without the weak checksum's pass.
      if (expected < fullBlocks) {
        const std::uint64_t s = StrongHash(w, B);
        const std::size_t i = expected;
        expected = fullBlocks;
        if (s == blocks[i].strong) {
          // Blocks that repeat are all marked; the run goes on after this one.
          index.Mark(blocks[i].weak, s, p, found, follower);
          expected = i + 1;
          p += B;
          rolling = false;
          if (follower) follower->scanned.store(p, std::memory_order_release);
          continue;
        }
      }
      if (!rolling) {
        h = block_checksum::Hash(w, B);
        rolling = true;
      }
      // Roll while the byte entering the window is in the buffer, two
      // windows a step: the polynomial two bytes on is made from this one
      // directly, so that its multiplies need not wait for the one between.
      const unsigned char* base = reader.At(p);
      const auto steps = static_cast<std::size_t>(reader.End() - p - B);  // rolls possible here
      std::size_t k = 0;
      bool matched = false;
      auto matchAt = [&](std::uint32_t v, std::size_t at) {
        if (!index.HasWeak(v)) return false;
        const auto i = index.Mark(v, StrongHash(base + at, B), p + at, found, follower);
        if (!i) return false;
        expected = *i + 1;
        return true;
      };
      for (;;) {
        if (index.MayHold(block_checksum::Fold(h)) && matchAt(block_checksum::Fold(h), k)) {
          matched = true;
          break;
        }
        if (k + 2 <= steps) {
          const std::uint64_t d0 = T[base[k + B]] - leaving[base[k]];
          const std::uint64_t d1 = T[base[k + 1 + B]] - leaving[base[k + 1]];
          const std::uint64_t h1 = h * P + d0;
          h = h * P2 + (d0 * P + d1);
          if (index.MayHold(block_checksum::Fold(h1)) && matchAt(block_checksum::Fold(h1), k + 1)) {
            ++k;
            matched = true;
            break;
          }
          k += 2;
        } else if (k < steps) {
          h = h * P + (T[base[k + B]] - leaving[base[k]]);
          ++k;
        } else {
          break;
        }
      }
      if (matched) {
        p += k + B;
        rolling = false;
        if (follower) follower->scanned.store(p, std::memory_order_release);
        continue;
      }
      p += k;  // the window at p has been looked at; the byte after it is not read yet
      if (p + B >= oldLength) break;
      if (cancelled && cancelled()) return std::nullopt;
      if (!reader.Refill(p)) return std::nullopt;
      const unsigned char* r = reader.At(p);
      h = block_checksum::Roll(h, outFactor, r[0], r[B]);
      ++p;
    }
  }

  // A short last block is looked for only at the old file's end.
  if (lastLength < B && !found.back() && oldLength >= lastLength) {
    std::vector<unsigned char> tail(lastLength);
    const std::uint64_t at = oldLength - lastLength;
    if (lastLength != 0 && !old.ReadAt(at, tail.data(), tail.size())) return std::nullopt;
    const BlockSum& last = blocks.back();
    if (WeakChecksum(tail.data(), tail.size()) == last.weak && StrongHash(tail.data(), tail.size()) == last.strong) {
      found.back() = at;
      if (follower) follower->progress.Found(found.size() - 1, at);
    }
  }
  if (follower) follower->scanned.store(oldLength, std::memory_order_release);
  return matches;
}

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
  if (offset > length || length - offset < n) return false;
  const Window* in = nullptr;
  for (const Window& w : m_windows) {
    if (offset >= w.first && offset - w.first <= w.bytes.size() && w.bytes.size() - (offset - w.first) >= n) {
      in = &w;
      break;
    }
  }
  if (in == nullptr) {
    Window& w = m_windows[place];
    const std::uint64_t end = std::min(length, offset + std::max<std::uint64_t>(n, kWindow));
    w.bytes.resize(static_cast<std::size_t>(end - offset));
    w.first = offset;
    if (!m_old.ReadAt(offset, w.bytes.data(), w.bytes.size())) {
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
  if (static_cast<std::uint64_t>(blocks.size()) != count ||
      (count != 0 && (header.subBlockSize == 0 || header.blockSize % header.subBlockSize != 0)))
    return std::nullopt;
  const std::uint64_t B = header.blockSize;
  const std::uint64_t S = header.subBlockSize;

  std::vector<DeltaPiece> pieces;
  for (std::uint64_t i = firstBlock; i < std::min(count, endBlock); ++i) {
    const std::uint64_t start = i * B;
    const std::uint32_t length = header.BlockLength(i);
    if (const std::optional<std::uint64_t> at = matchedAt(i)) {
      pieces.push_back({start, length, at, blocks[i].strong});
      continue;
    }
    const auto sub = subHashes.find(i);
    const std::uint64_t subCount = (length + S - 1) / S;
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
        const std::uint64_t o = prev + B + within;
        const auto ok = reads.Holds(PlanReads::AfterPrevious, o, n, hash);
        if (!ok) return std::nullopt;
        if (*ok) piece.oldOffset = o;
      }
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
  PlanReads reads(old);
  return PlanBlocks(header, blocks, [&at](std::uint64_t i) { return at[i]; }, subHashes, reads, firstBlock,
                    endBlock);
}

std::vector<std::uint64_t> GapBlocksToRefine(const BlockGap& gap, std::uint64_t blockCount) {
  std::vector<std::uint64_t> out;
  if (gap.first >= gap.end) return out;
  if (gap.first > 0 && gap.before) out.push_back(gap.first);
  if (gap.end < blockCount && gap.after && (out.empty() || out.back() != gap.end - 1)) out.push_back(gap.end - 1);
  return out;
}

std::optional<std::vector<DeltaPiece>> PlanGap(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                               const BlockGap& gap,
                                               const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                               PlanReads& reads) {
  if (gap.first > gap.end || gap.end > blocks.size()) return std::nullopt;
  // Only the neighbours are matched: the gap's own blocks are not.
  const auto matchedAt = [&gap](std::uint64_t i) -> std::optional<std::uint64_t> {
    if (gap.first > 0 && i == gap.first - 1) return gap.before;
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
