// Finds which parts of a new file (described by its block map) an old local
// file already holds, at any offset, and plans the new file as pieces: each
// either copied from the old file or fetched from the server.
//
// The steps, in the order a delta update takes them:
//  1. MatchBlocks rolls the weak checksum over the whole old file; each hit
//     is confirmed by the strong hash of the old bytes before it counts.
//  2. BlocksToRefine names the unmatched blocks next to a matched one: a
//     change rarely fills a block, and the sub-block table (fetched only
//     for those blocks) tells which of their sub-blocks the old file holds
//     where the matched neighbour leads one to expect them.
//  3. PlanPieces makes the pieces in new-file order, each with the strong
//     hash its bytes must have; FetchRanges merges the fetched pieces into
//     the requests to send.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "patch/block_map.h"

namespace cv {

// Random-access reads of the old file.
class IBlockSource {
 public:
  virtual ~IBlockSource();
  virtual std::uint64_t Length() const = 0;
  // Reads exactly n bytes at `offset`; false when that cannot be done.
  virtual bool ReadAt(std::uint64_t offset, void* data, std::size_t n) = 0;
};

// Per block of the new file: the offset in the old file that holds the
// same bytes, or nothing.
struct BlockMatches {
  std::vector<std::optional<std::uint64_t>> oldOffset;
  std::uint64_t MatchedBlocks() const;
};

// The blocks found so far by searches running on other threads, readable
// at any time: a block's first published offset stays.
class MatchProgress {
 public:
  explicit MatchProgress(std::size_t blocks);
  void Found(std::size_t block, std::uint64_t oldOffset);
  std::optional<std::uint64_t> At(std::size_t block) const;
  bool AnyFound() const { return m_any.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> m_at;  // the offset plus one; 0: not found yet
  std::atomic<bool> m_any{false};
};

// What a search tells while it runs: each block it finds, and how far it
// has looked (every window starting below `scanned` has been looked at or
// skipped over by a match).
struct MatchFollower {
  MatchProgress& progress;
  std::atomic<std::uint64_t>& scanned;
};

// Rolls over the old file (sequential reads in large pieces). Only whole
// blocks are searched at any offset; the last block, when short, is found
// only when the old file ends with it. Nothing when reading fails or
// `cancelled` (asked now and then) returns true.
std::optional<BlockMatches> MatchBlocks(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                        IBlockSource& old, const std::function<bool()>& cancelled = {},
                                        MatchFollower* follower = nullptr);

// Unmatched blocks with a matched block just before or after them, in
// increasing order.
std::vector<std::uint64_t> BlocksToRefine(const BlockMatches& matches);

// One piece of the new file.
struct DeltaPiece {
  std::uint64_t offset = 0;  // in the new file
  std::uint32_t length = 0;
  std::optional<std::uint64_t> oldOffset;  // copied from there; nothing: fetched
  std::uint64_t strong = 0;                // StrongHash its bytes must have
  bool operator==(const DeltaPiece&) const = default;
};

// The new file as pieces, in order, covering [0, fileLength) exactly. A
// matched block is one copied piece. A block named in `subHashes` (block
// index -> the strong hashes of its sub-blocks, in order) is split into
// sub-block pieces: each sub-block is copied when the old file holds it
// where a matched neighbouring block leads one to expect it, or at its own
// offset (the old bytes there have its hash), else fetched. Any other block is one fetched piece.
// Only the blocks [firstBlock, endBlock) are planned when a part is named.
// Nothing when reading the old file fails.
std::optional<std::vector<DeltaPiece>> PlanPieces(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                                  const BlockMatches& matches,
                                                  const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                                  IBlockSource& old, std::uint64_t firstBlock = 0,
                                                  std::uint64_t endBlock = UINT64_MAX);

// The reads of the old file that a plan's sub-block checks make. Each place
// a changed block's bytes may have come from (after the previous block's
// match, before the next one's, where the block was) is read in windows of
// kWindow bytes, not sub-block by sub-block, and a window read for one
// place serves the others (when nothing moved, the places coincide). Kept
// over the gaps of one file, it serves nearby gaps with one read. Used by
// one thread; the old file does not change meanwhile.
class PlanReads {
 public:
  static constexpr std::uint64_t kWindow = 64 * 1024;
  enum Place { AfterPrevious, BeforeNext, Where, kPlaces };

  explicit PlanReads(IBlockSource& old) : m_old(old) {}
  PlanReads(const PlanReads&) = delete;
  PlanReads& operator=(const PlanReads&) = delete;

  // Whether the old file holds `hash` over [offset, offset + n) (false
  // where it has no such bytes), looked for at `place`; nothing when
  // reading fails.
  std::optional<bool> Holds(Place place, std::uint64_t offset, std::uint32_t n, std::uint64_t hash);

 private:
  struct Window {
    std::uint64_t first = 0;
    std::vector<unsigned char> bytes;  // the old file's bytes from `first` on
  };
  IBlockSource& m_old;
  Window m_windows[kPlaces];
};

// A run of blocks [first, end) of the new file that the old file is not
// known to hold, and where the old file holds its neighbours (blocks
// first - 1 and end) when they exist and were found.
struct BlockGap {
  std::uint64_t first = 0, end = 0;
  std::optional<std::uint64_t> before, after;
};

// What BlocksToRefine names within the gap when only its neighbours are
// matched: its first block after a found `before`, its last before a found
// `after`; in increasing order. `blockCount`: the new file's blocks.
std::vector<std::uint64_t> GapBlocksToRefine(const BlockGap& gap, std::uint64_t blockCount);

// The pieces PlanPieces makes of the gap's blocks when only its neighbours
// are matched, at a cost that grows with the gap, not with the file (a
// file's gaps are planned one by one), the old file read through `reads`.
// Nothing when the gap does not lie within the file or reading the old
// file fails.
std::optional<std::vector<DeltaPiece>> PlanGap(const BlockMapHeader& header, const std::vector<BlockSum>& blocks,
                                               const BlockGap& gap,
                                               const std::map<std::uint64_t, std::vector<std::uint64_t>>& subHashes,
                                               PlanReads& reads);

// A request's range of the new file, [first, first + length).
struct FetchRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const FetchRange&) const = default;
};

// The fetched pieces as requests: adjacent ones merged, and ones apart by
// at most `gapLimit` bytes merged with the gap (copied pieces whose bytes
// then come over the wire too), each request at most `maxRequest` bytes
// (split at piece boundaries; a single piece is never split).
std::vector<FetchRange> FetchRanges(const std::vector<DeltaPiece>& pieces, std::uint64_t gapLimit,
                                    std::uint64_t maxRequest);

}  // namespace cv
