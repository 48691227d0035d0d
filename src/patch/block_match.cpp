// The search of a patch update (block_match.h): the blocks of the new file
// found at any offset of the old one.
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

  // The bitmap alone, as a value: a loop that holds it in a local keeps it
  // in registers, whatever the calls in the loop may write.
  struct Filter {
    const std::uint64_t* bitmap;
    std::uint32_t mask;
    bool MayHold(std::uint32_t weak) const {
      const std::uint32_t b = weak & mask;
      return (bitmap[b >> 6] >> (b & 63)) & 1;
    }
  };
  Filter Bits() const { return Filter{m_bitmap.data(), m_mask}; }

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

// The search of the full-length blocks at every offset of the old file: the
// weak checksum rolled over its windows, each hit confirmed by the strong
// hash of the old bytes. Finds go into `found` (and to the follower).
class FullBlockSearch {
 public:
  FullBlockSearch(const BlockMapHeader& header, const std::vector<BlockSum>& blocks, std::size_t fullBlocks,
                  IBlockSource& old, std::vector<std::optional<std::uint64_t>>& found,
                  const std::function<bool()>& cancelled, MatchFollower* follower)
      : m_blocks(blocks),
        m_fullBlocks(fullBlocks),
        m_B(header.blockSize),
        m_oldLength(old.Length()),
        m_found(found),
        m_cancelled(cancelled),
        m_follower(follower),
        m_index(blocks, fullBlocks),
        m_outFactor(block_checksum::Power(block_checksum::kMultiplier, m_B)),
        m_reader(old, m_oldLength, m_B) {
    const std::uint64_t* T = block_checksum::kByteValues.v;
    for (int c = 0; c < 256; ++c) m_leaving[c] = T[c] * m_outFactor;
  }

  // False when reading failed or the search was cancelled.
  bool Run() {
    std::uint64_t p = 0;  // the window's start
    std::uint64_t h = 0;  // its polynomial, when `rolling`
    bool rolling = false;
    // The block that would follow the last match (m_fullBlocks: none).
    std::size_t expected = m_fullBlocks;
    while (p + m_B <= m_oldLength) {
      if (p + m_B > m_reader.End()) {
        Scanned(p);
        if (!Refill(p)) return false;
      }
      if (expected < m_fullBlocks && FollowsLastMatch(p, expected)) {
        rolling = false;
        continue;
      }
      if (!rolling) {
        h = block_checksum::Hash(m_reader.At(p), m_B);
        rolling = true;
      }
      const Rolled rolled = RollThroughBuffer(p, h, expected);
      h = rolled.h;
      if (rolled.matched) {
        p += rolled.k + m_B;
        rolling = false;
        Scanned(p);
        continue;
      }
      p += rolled.k;  // the window at p has been looked at; the byte after it is not read yet
      if (p + m_B >= m_oldLength) break;
      if (!Refill(p)) return false;
      const unsigned char* r = m_reader.At(p);
      h = block_checksum::Roll(h, m_outFactor, r[0], r[m_B]);
      ++p;
    }
    return true;
  }

 private:
  // How far a roll through the buffer went: the window at p + k was the
  // last one looked at, and matched or not; `h` is its polynomial.
  struct Rolled {
    std::size_t k = 0;
    bool matched = false;
    std::uint64_t h = 0;
  };

  void Scanned(std::uint64_t p) {
    if (m_follower) m_follower->scanned.store(p, std::memory_order_release);
  }

  // Asks whether to stop, and reads on from `p`.
  bool Refill(std::uint64_t p) {
    if (m_cancelled && m_cancelled()) return false;
    return m_reader.Refill(p);
  }

  // Right after a match the next block most often follows: its strong hash
  // alone settles that, without the weak checksum's pass. Moves `p` past
  // the block when it is there; `expected` is the block after it, or none.
  bool FollowsLastMatch(std::uint64_t& p, std::size_t& expected) {
    const std::uint64_t s = StrongHash(m_reader.At(p), m_B);
    const std::size_t i = expected;
    expected = m_fullBlocks;
    if (s != m_blocks[i].strong) return false;
    // Blocks that repeat are all marked; the run goes on after this one.
    m_index.Mark(m_blocks[i].weak, s, p, m_found, m_follower);
    expected = i + 1;
    p += m_B;
    Scanned(p);
    return true;
  }

  // Rolls the polynomial `h` of the window at `p` on while the byte
  // entering the window is in the buffer, two windows a step: the
  // polynomial two bytes on is made from this one directly, so that its
  // multiplies need not wait for the one between. Stops at the first window
  // that matches.
  Rolled RollThroughBuffer(std::uint64_t p, std::uint64_t h, std::size_t& expected) {
    constexpr std::uint64_t P = block_checksum::kMultiplier;
    constexpr std::uint64_t P2 = P * P;
    const std::uint64_t* T = block_checksum::kByteValues.v;
    const std::size_t B = m_B;
    const BlockIndex::Filter filter = m_index.Bits();
    const unsigned char* base = m_reader.At(p);
    const auto steps = static_cast<std::size_t>(m_reader.End() - p - B);  // rolls possible here
    const auto matchAt = [&](std::uint32_t v, std::size_t at) {
      if (!m_index.HasWeak(v)) return false;
      const auto i = m_index.Mark(v, StrongHash(base + at, B), p + at, m_found, m_follower);
      if (!i) return false;
      expected = *i + 1;
      return true;
    };
    std::size_t k = 0;
    for (;;) {
      if (filter.MayHold(block_checksum::Fold(h)) && matchAt(block_checksum::Fold(h), k)) return {k, true, h};
      if (k + 2 <= steps) {
        const std::uint64_t d0 = T[base[k + B]] - m_leaving[base[k]];
        const std::uint64_t d1 = T[base[k + 1 + B]] - m_leaving[base[k + 1]];
        const std::uint64_t h1 = h * P + d0;
        h = h * P2 + (d0 * P + d1);
        if (filter.MayHold(block_checksum::Fold(h1)) && matchAt(block_checksum::Fold(h1), k + 1)) {
          return {k + 1, true, h};
        }
        k += 2;
      } else if (k < steps) {
        h = h * P + (T[base[k + B]] - m_leaving[base[k]]);
        ++k;
      } else {
        return {k, false, h};
      }
    }
  }

  const std::vector<BlockSum>& m_blocks;
  const std::size_t m_fullBlocks;
  const std::size_t m_B;
  const std::uint64_t m_oldLength;
  std::vector<std::optional<std::uint64_t>>& m_found;
  const std::function<bool()>& m_cancelled;
  MatchFollower* const m_follower;
  const BlockIndex m_index;
  const std::uint64_t m_outFactor;
  // What a byte leaving the window takes out of the polynomial.
  std::uint64_t m_leaving[256];
  OldReader m_reader;
};

// A short last block is looked for only at the old file's end. False when
// reading fails.
bool FindShortLastBlock(const BlockMapHeader& header, const std::vector<BlockSum>& blocks, IBlockSource& old,
                        std::vector<std::optional<std::uint64_t>>& found, MatchFollower* follower) {
  const std::uint32_t lastLength = header.BlockLength(blocks.size() - 1);
  const std::uint64_t oldLength = old.Length();
  if (lastLength == header.blockSize || found.back() || oldLength < lastLength) return true;
  std::vector<unsigned char> tail(lastLength);
  const std::uint64_t at = oldLength - lastLength;
  if (lastLength != 0 && !old.ReadAt(at, tail.data(), tail.size())) return false;
  const BlockSum& last = blocks.back();
  if (WeakChecksum(tail.data(), tail.size()) == last.weak && StrongHash(tail.data(), tail.size()) == last.strong) {
    found.back() = at;
    if (follower) follower->progress.Found(found.size() - 1, at);
  }
  return true;
}

}  // namespace

std::optional<BlockMatches> MatchBlocks(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                        IBlockSource& old, const std::function<bool()>& cancelled,
                                        MatchFollower* follower) {
  if (static_cast<std::uint64_t>(blocks.size()) != header.BlockCount()) return std::nullopt;
  BlockMatches matches;
  matches.oldOffset.assign(blocks.size(), std::nullopt);
  const std::uint64_t oldLength = old.Length();
  if (!blocks.empty()) {
    const std::uint32_t lastLength = header.BlockLength(blocks.size() - 1);
    const std::size_t fullBlocks = lastLength == header.blockSize ? blocks.size() : blocks.size() - 1;
    if (fullBlocks != 0 && oldLength >= header.blockSize) {
      FullBlockSearch search(header, blocks, fullBlocks, old, matches.oldOffset, cancelled, follower);
      if (!search.Run()) return std::nullopt;
    }
    if (!FindShortLastBlock(header, blocks, old, matches.oldOffset, follower)) return std::nullopt;
  }
  if (follower) follower->scanned.store(oldLength, std::memory_order_release);
  return matches;
}

}  // namespace cv
