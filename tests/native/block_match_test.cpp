// Delta updates' planning: old/new pairs run through the whole chain (map of
// the new file, matching over the old one, refinement, plan), the new file
// put together from the plan and compared with the real one.
#include "patch/block_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cvtest {
namespace {

constexpr std::uint32_t K = 1024;
constexpr std::size_t MiB = 1024 * 1024;
constexpr char kMd5[] = "00112233445566778899aabbccddeeff";

// Fills the string eight bytes per draw of a 64-bit Mersenne Twister; the last draw is cut to what
// is left, so n = 13 copies 8 bytes and then 5. The same seed always gives the same bytes, so
// every case below is reproducible.
std::string Random(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 r(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = r();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Both take the string by value and return the changed copy, so a case can derive a variant from
// m1 or m4 and leave the shared original as it was.
std::string Insert(std::string s, std::size_t at, const std::string& what) { return s.insert(at, what); }
std::string Erase(std::string s, std::size_t at, std::size_t n) { return s.erase(at, n); }

// An IBlockSource over a string that records every read asked of it, so that tests can check the
// order and sizes of reads and make reads fail from a chosen one on.
class MemorySource : public cv::IBlockSource {
 public:
  explicit MemorySource(const std::string& data) : m_data(data) {}
  std::uint64_t Length() const override { return m_data.size(); }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override {
    // Recorded before any check, so a read that fails is still counted in reads.
    reads.push_back({offset, n});
    // reads.size() is already the 1-based number of this read, so failFrom = 2 lets the first read
    // succeed and fails the second and every later one.
    if (failFrom && reads.size() >= *failFrom) return false;
    // Comparing offset with the size first keeps size - offset from wrapping; a read that runs
    // past the end fails whole rather than coming back short.
    if (offset > m_data.size() || m_data.size() - offset < n) return false;
    std::memcpy(data, m_data.data() + offset, n);
    return true;
  }
  std::vector<cv::FetchRange> reads;
  std::optional<std::size_t> failFrom;  // the read (1-based) from which every one fails

 private:
  // Held by reference, so the string given to the constructor must outlive the source.
  const std::string& m_data;
};

// The map goes through its serialized form (Finish, then ReadBlockMap), so the tests use what a
// client would parse; if parsing fails the test is marked failed and an empty map comes back.
cv::BlockMap MapOf(const std::string& data, std::uint32_t blockSize, std::uint32_t subBlockSize) {
  cv::BlockMapBuilder b(blockSize, subBlockSize);
  b.Feed(data.data(), data.size());
  auto map = cv::ReadBlockMap(b.Finish(kMd5));
  EXPECT_TRUE(map);
  return map ? std::move(*map) : cv::BlockMap{};
}

// The sub-block hashes of the blocks named, as a client fetches them.
std::map<std::uint64_t, std::vector<std::uint64_t>> SubHashes(const cv::BlockMap& map,
                                                              const std::vector<std::uint64_t>& blocks) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> out;
  // Sub-block hashes are one flat array with perBlock slots per block, so block i starts at i *
  // perBlock: with 4 KiB blocks and 1 KiB sub-blocks, block 1's hashes are subBlocks[4..7].
  const std::uint64_t perBlock = map.header.blockSize / map.header.subBlockSize;
  for (const std::uint64_t i : blocks) {
    const std::uint64_t first = i * perBlock;
    // Rounded up over the block's real length, so a short last block takes fewer slots: 300000
    // bytes in 64 KiB blocks leave a last block of 37856 bytes, that is 10 sub-blocks of 4 KiB,
    // the last one partial.
    const std::uint64_t count = (map.header.BlockLength(i) + map.header.subBlockSize - 1) / map.header.subBlockSize;
    out[i].assign(map.subBlocks.begin() + static_cast<std::ptrdiff_t>(first),
                  map.subBlocks.begin() + static_cast<std::ptrdiff_t>(first + count));
  }
  return out;
}

// The results of one Update run; fetched is the number of new-file bytes that had no old offset
// and so would have to be downloaded.
struct Outcome {
  cv::BlockMatches matches;
  std::vector<cv::DeltaPiece> pieces;
  std::uint64_t fetched = 0;
};

// The whole chain from `old` to `now`; checks that the plan rebuilds `now`.
void Update(const std::string& old, const std::string& now, std::uint32_t blockSize, std::uint32_t subBlockSize,
            Outcome& out) {
  const cv::BlockMap map = MapOf(now, blockSize, subBlockSize);
  MemorySource source(old);
  // What the search publishes while it runs ends as what it returns.
  cv::MatchProgress progress(map.blocks.size());
  std::atomic<std::uint64_t> scanned{0};
  cv::MatchFollower follower{progress, scanned};
  auto matches = cv::MatchBlocks(map.header, map.blocks, source, {}, &follower);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->oldOffset.size(), map.blocks.size());
  // The whole old file is scanned, whether or not matches turn up.
  EXPECT_EQ(scanned.load(), old.size());
  EXPECT_EQ(progress.AnyFound(), matches->MatchedBlocks() != 0);
  for (std::size_t i = 0; i < map.blocks.size(); ++i) EXPECT_EQ(progress.At(i), matches->oldOffset[i]) << i;
  // A match is trusted only after a byte compare: block i of the new file starts at i * blockSize
  // and is BlockLength(i) long.
  for (std::size_t i = 0; i < map.blocks.size(); ++i) {
    if (!matches->oldOffset[i]) continue;
    const std::uint64_t at = *matches->oldOffset[i];
    const std::uint32_t n = map.header.BlockLength(i);
    ASSERT_LE(at + n, old.size()) << i;
    ASSERT_EQ(old.compare(at, n, now, i * blockSize, n), 0) << "block " << i << " matched at " << at;
  }
  const auto refine = cv::BlocksToRefine(*matches);
  const auto pieces = cv::PlanPieces(map.header, map.blocks, *matches, SubHashes(map, refine), source);
  ASSERT_TRUE(pieces);
  // Planned in two parts, the plan is the same.
  const std::uint64_t middle = map.blocks.size() / 2;
  auto parts = cv::PlanPieces(map.header, map.blocks, *matches, SubHashes(map, refine), source, 0, middle);
  const auto rest = cv::PlanPieces(map.header, map.blocks, *matches, SubHashes(map, refine), source, middle);
  ASSERT_TRUE(parts && rest);
  parts->insert(parts->end(), rest->begin(), rest->end());
  EXPECT_TRUE(*parts == *pieces);
  // Planned gap by gap, as an update plans them (only the gap's neighbours
  // known to be matched), with the matched blocks between: the same plan.
  std::vector<cv::DeltaPiece> byGaps;
  // One PlanReads over the old file serves every gap in turn.
  cv::PlanReads reads(source);
  const auto& at = matches->oldOffset;
  // i moves past either one matched block or a whole gap of unmatched ones.
  for (std::uint64_t i = 0; i < at.size();) {
    if (at[i]) {
      // A matched block is one copied piece: its new offset, its length, its old offset and the
      // block's strong hash.
      byGaps.push_back({i * blockSize, map.header.BlockLength(i), at[i], map.blocks[i].strong});
      ++i;
      continue;
    }
    // first and end bound the run of unmatched blocks, end exclusive; before and after get the old
    // offsets of the matched neighbours and stay empty at either end of the file.
    cv::BlockGap gap{i, i, std::nullopt, std::nullopt};
    while (gap.end < at.size() && !at[gap.end]) ++gap.end;
    if (gap.first > 0) gap.before = at[gap.first - 1];
    if (gap.end < at.size()) gap.after = at[gap.end];
    std::vector<std::uint64_t> within;
    // The blocks of the global refine list that fall inside this gap must be exactly what
    // GapBlocksToRefine picks from the gap alone.
    std::copy_if(refine.begin(), refine.end(), std::back_inserter(within),
                 [&](std::uint64_t b) { return b >= gap.first && b < gap.end; });
    EXPECT_EQ(cv::GapBlocksToRefine(gap, at.size()), within) << "the gap at block " << gap.first;
    const auto planned = cv::PlanGap(map.header, map.blocks, gap, SubHashes(map, within), reads);
    ASSERT_TRUE(planned) << "the gap at block " << gap.first;
    byGaps.insert(byGaps.end(), planned->begin(), planned->end());
    // The block at gap.end is matched, or is past the last block, so the next turn handles it as a
    // copied piece or ends the loop.
    i = gap.end;
  }
  EXPECT_TRUE(byGaps == *pieces);

  std::string rebuilt;
  for (const cv::DeltaPiece& p : *pieces) {
    // Pieces must tile the new file in order: each starts where the rebuilt bytes end.
    ASSERT_EQ(p.offset, rebuilt.size()) << "pieces leave a gap or overlap";
    ASSERT_GT(p.length, 0u);
    ASSERT_LE(p.offset + p.length, now.size());
    if (p.oldOffset) {
      ASSERT_LE(*p.oldOffset + p.length, old.size());
      rebuilt.append(old, *p.oldOffset, p.length);
    } else {
      // A fetched piece is taken from the new file, as a download would bring it, and counted in
      // fetched.
      rebuilt.append(now, p.offset, p.length);
      out.fetched += p.length;
    }
    // The hash is taken over the rebuilt bytes, so copied pieces are checked as well as fetched
    // ones.
    EXPECT_EQ(cv::StrongHash(rebuilt.data() + p.offset, p.length), p.strong) << "piece at " << p.offset;
  }
  ASSERT_EQ(rebuilt.size(), now.size());
  ASSERT_TRUE(rebuilt == now);

  // Requests with no gap allowed fetch exactly the fetched pieces.
  std::uint64_t requested = 0;
  // With a gap limit of 0 no copied bytes are merged into a request, and with the largest possible
  // request size none is split, so the requested total equals the fetched bytes.
  for (const cv::FetchRange& r : cv::FetchRanges(*pieces, 0, ~std::uint64_t{0})) requested += r.length;
  EXPECT_EQ(requested, out.fetched);
  // Moved only after its last use above.
  out.matches = std::move(*matches);
  out.pieces = *pieces;
}

TEST(BlockMatchTest, PlansRebuildTheNewFileAndFetchLittle) {
  const std::string m1 = Random(MiB, 1);
  const std::string m4 = Random(4 * MiB, 2);
  const std::string block = Random(64 * K, 3), other = Random(64 * K, 4), third = Random(64 * K, 5);
  std::string zeros(MiB, '\0'), zerosChanged = zeros;
  zerosChanged[300000] = 1;
  std::string shuffled;
  // The 16 blocks of 64 KiB in m1 in another order; each one exists whole in the old file, hence a
  // bound of 0.
  for (const int i : {7, 3, 15, 0, 1, 2, 14, 4, 5, 6, 8, 13, 9, 10, 11, 12}) shuffled.append(m1, static_cast<std::size_t>(i) * 64 * K, 64 * K);
  std::string edited = m1;
  // Five bytes flipped, each in a different 4 KiB block; the case's bound allows one 1 KiB
  // sub-block each, 5 KiB.
  for (const std::size_t at : {std::size_t{5000}, std::size_t{100000}, std::size_t{333333}, std::size_t{700001}, MiB - 10}) edited[at] ^= 0x5A;
  // Five full 64 KiB blocks and a last block of 123 bytes.
  const std::string shortTail = Random(5 * 64 * K + 123, 6);
  // Every other 4 KiB block changed in one of its sub-blocks: a gap per block.
  std::string everyOther = m1;
  // Edits at 4 KiB + 1500, then every 8 KiB, hit blocks 1, 3, 5 and so on: 128 blocks in 1 MiB,
  // each changed in one 1 KiB sub-block, so the bound is MiB / (8 * K) * K = 128 KiB.
  for (std::size_t at = 4 * K + 1500; at < MiB; at += 8 * K) everyOther[at] ^= 0x5A;

  // maxFetched is an upper bound on the bytes planned as fetched, not an exact count.
  struct Case {
    const char* name;
    std::string old, now;
    std::uint32_t blockSize = 64 * K, subBlockSize = 4 * K;
    std::uint64_t maxFetched;
  };
  // For instance, appended: m1 is 16 whole blocks, so the 5000 new bytes form a block of their
  // own, found nowhere in the old file, and the bound is those 5000 bytes.
  const Case cases[] = {
      {"identical", m1, m1, 64 * K, 4 * K, 0},
      {"appended", m1, m1 + Random(5000, 10), 64 * K, 4 * K, 5000},
      {"prepended", m1, Random(1000, 11) + m1, 64 * K, 4 * K, 4 * K},
      {"1000 bytes inserted in the first block", m4, Insert(m4, 10000, Random(1000, 12)), 64 * K, 4 * K, 3 * 4 * K},
      {"1000 bytes inserted near the start", m4, Insert(m4, 100000, Random(1000, 13)), 64 * K, 4 * K, 2 * 4 * K},
      {"inserted across a sub-block boundary", m4, Insert(m4, 98304 - 500, Random(1000, 14)), 64 * K, 4 * K,
       2 * 4 * K},
      {"1000 bytes deleted", m4, Erase(m4, 100000, 1000), 64 * K, 4 * K, 2 * 4 * K},
      {"blocks shuffled", m1, shuffled, 64 * K, 4 * K, 0},
      {"shrank to a short last block and sub-block", m1, m1.substr(0, 300000), 64 * K, 4 * K, 0},
      {"grew in the middle", m1, Insert(m1, 500000, Random(200000, 15)), 64 * K, 4 * K, 200000 + 2 * 4 * K},
      {"blocks that repeat", Random(999, 16) + other + block + Random(7, 17),
       block + block + block + other + block + third + block.substr(0, 5000), 64 * K, 4 * K, 64 * K + 5000},
      {"a run of zeros with one byte changed", zeros, zerosChanged, 64 * K, 4 * K, 4 * K},
      {"empty old file", "", m1, 64 * K, 4 * K, MiB},
      {"old file shorter than a block", m1.substr(0, 3000), m1, 64 * K, 4 * K, MiB},
      {"old file shorter than a block holds the short last block", shortTail.substr(5 * 64 * K), shortTail, 64 * K,
       4 * K, 5 * 64 * K},
      {"short last block, identical", shortTail, shortTail, 64 * K, 4 * K, 0},
      {"short last block, old file goes on after it", shortTail + Random(100, 18), shortTail, 64 * K, 4 * K, 0},
      {"short last block moved", Random(10, 19) + shortTail, shortTail, 64 * K, 4 * K, 0},
      {"empty new file", m1, "", 64 * K, 4 * K, 0},
      {"small blocks, bytes changed here and there", m1, edited, 4 * K, 1 * K, 5 * K},
      {"sub-block as large as the block", m1, Insert(m1, 70000, "inserted"), 4 * K, 4 * K, 4 * K},
      {"every other block changed", m1, everyOther, 4 * K, 1 * K, MiB / (8 * K) * K},
      {"old file of other data", Random(MiB, 20), m1, 64 * K, 4 * K, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    // An ASSERT inside Update only returns from Update, so HasFatalFailure is checked next to stop
    // the test there.
    Update(c.old, c.now, c.blockSize, c.subBlockSize, out);
    if (HasFatalFailure()) return;
    EXPECT_LE(out.fetched, c.maxFetched);
  }
}

TEST(BlockMatchTest, MatchesBlocksAtTheirOffsetsInTheOldFile) {
  const std::string a = Random(4 * K, 30), b = Random(4 * K, 31), c = Random(4 * K, 32), tail = Random(100, 33);
  struct Case {
    const char* name;
    std::string old, now;
    std::vector<std::optional<std::uint64_t>> expected;
  };
  // Each entry is the old offset of the new file's block at that index; in one byte apart, b
  // follows a and one byte (4 KiB + 1) and c follows after one more byte (8 KiB + 2).
  const Case cases[] = {
      {"moved by 777 bytes", Random(777, 34) + a + b + c + tail, a + b + c + tail,
       {777, 777 + 4 * K, 777 + 8 * K, 777 + 12 * K}},
      {"reversed", c + b + a, a + b + c, {8 * K, 4 * K, 0}},
      // Every block with the same sums is marked, wherever it is in the new file.
      {"repeated", b + a, a + a + b + a + c, {4 * K, 4 * K, 0, 4 * K, std::nullopt}},
      {"one byte apart", a + "x" + b + "y" + c, a + b + c, {0, 4 * K + 1, 8 * K + 2}},
      {"short last block only at the end", tail + a + tail.substr(0, 99), a + tail, {100, std::nullopt}},
      {"old file one byte short of a block", a.substr(1), a, {std::nullopt}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const cv::BlockMap map = MapOf(t.now, 4 * K, 1 * K);
    MemorySource source(t.old);
    const auto m = cv::MatchBlocks(map.header, map.blocks, source);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->oldOffset, t.expected);
    // MatchedBlocks must equal the number of blocks that have an offset.
    EXPECT_EQ(m->MatchedBlocks(),
              static_cast<std::uint64_t>(std::count_if(t.expected.begin(), t.expected.end(),
                                                       [](const auto& o) { return o.has_value(); })));
  }
}

// In order, a small first read (the first blocks are found at once), then
// pieces that double up to a few MiB.
TEST(BlockMatchTest, ReadsTheOldFileInOrderInGrowingPieces) {
  const std::string now = Random(9 * MiB, 40);
  const std::string other = Random(9 * MiB + 12345, 41);
  const cv::BlockMap map = MapOf(now, 64 * K, 4 * K);
  // Run both with an old file equal to the new one and with one of other data, so the read pattern
  // does not depend on finding matches.
  for (const std::string* old : {&now, &other}) {
    MemorySource source(*old);
    ASSERT_TRUE(cv::MatchBlocks(map.header, map.blocks, source));
    ASSERT_FALSE(source.reads.empty());
    // 9 MiB is to be read in at most 12 reads.
    EXPECT_LE(source.reads.size(), 12u);
    EXPECT_LE(source.reads[0].length, 256 * K);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < source.reads.size(); ++i) {
      const cv::FetchRange& r = source.reads[i];
      EXPECT_EQ(r.first, next);
      // The first read and the last one are left out, as the last takes whatever remains of the
      // file.
      if (i > 0 && i + 1 < source.reads.size()) {
        EXPECT_LE(r.length, 2 * source.reads[i - 1].length) << i;
        // Together with the check above, each middle read doubles the previous one until doubling
        // would pass 1 MiB; after that a read must be at least 1 MiB and at most twice the one
        // before.
        EXPECT_GE(r.length, std::min<std::uint64_t>(2 * source.reads[i - 1].length, MiB)) << i;
      }
      next = r.first + r.length;
    }
    EXPECT_EQ(next, old->size());
  }
}

TEST(BlockMatchTest, MatchingStopsOnAFailedReadOrWhenCancelled) {
  const std::string now = Random(9 * MiB, 50);
  const cv::BlockMap map = MapOf(now, 64 * K, 4 * K);
  {
    MemorySource source(now);
    // The second read fails, so MatchBlocks must return nothing.
    source.failFrom = 2;
    EXPECT_FALSE(cv::MatchBlocks(map.header, map.blocks, source));
  }
  {
    MemorySource source(now);
    int asked = 0;
    // The callback asks to stop on its second call; by then there must have been no more than two
    // reads.
    EXPECT_FALSE(cv::MatchBlocks(map.header, map.blocks, source, [&] { return ++asked >= 2; }));
    EXPECT_LT(source.reads.size(), 3u);
  }
  {
    // A block table that is not the header's.
    MemorySource source(now);
    auto blocks = map.blocks;
    // One block fewer than the header counts, so the table and the header disagree and matching is
    // refused.
    blocks.pop_back();
    EXPECT_FALSE(cv::MatchBlocks(map.header, blocks, source));
  }
}

TEST(BlockMatchTest, BlocksToRefineAreUnmatchedNeighboursOfMatches) {
  struct Case {
    const char* pattern;  // M: matched, .: not
    std::vector<std::uint64_t> expected;
  };
  // An unmatched block is named when a match lies next to it, so a long gap gives only its two
  // ends (M....MM. gives 1 and 4, then 7), and a single block between two matches is named once
  // (M.M gives 1).
  const Case cases[] = {{"", {}},           {".", {}},          {"M", {}},
                        {"....", {}},       {"MMMM", {}},       {".M", {0}},
                        {"M.", {1}},        {"M..M", {1, 2}},   {"M...M", {1, 3}},
                        {"M.M", {1}},       {"..M..", {1, 3}},  {"M....MM.", {1, 4, 7}}};
  for (const Case& c : cases) {
    cv::BlockMatches m;
    for (const char* p = c.pattern; *p; ++p)
      m.oldOffset.push_back(*p == 'M' ? std::optional<std::uint64_t>(0) : std::nullopt);
    EXPECT_EQ(cv::BlocksToRefine(m), c.expected) << c.pattern;
  }
}

TEST(BlockMatchTest, PlanFetchesABlockWholeWithoutUsableSubBlockHashes) {
  const std::string now = Random(3 * 4 * K, 60);
  std::string old = now;
  // The flipped byte lies in block 1, in its first 1 KiB sub-block (4096 to 5119).
  old[4 * K + 10] ^= 1;
  const cv::BlockMap map = MapOf(now, 4 * K, 1 * K);
  MemorySource source(old);
  const auto m = cv::MatchBlocks(map.header, map.blocks, source);
  ASSERT_TRUE(m);
  ASSERT_EQ(cv::BlocksToRefine(*m), std::vector<std::uint64_t>{1});

  // The plan when block 1 cannot be refined: its 4 KiB are one fetched piece between two copied
  // blocks.
  const std::vector<cv::DeltaPiece> whole = {{0, 4 * K, 0, map.blocks[0].strong},
                                             {4 * K, 4 * K, std::nullopt, map.blocks[1].strong},
                                             {8 * K, 4 * K, 8 * K, map.blocks[2].strong}};
  auto subs = SubHashes(map, {1});
  // Not given, or not one hash per sub-block: the block is one fetched piece.
  EXPECT_EQ(cv::PlanPieces(map.header, map.blocks, *m, {}, source), whole);
  // One hash too few for block 1's four sub-blocks, so the list is not used and the block is
  // fetched whole.
  subs[1].pop_back();
  EXPECT_EQ(cv::PlanPieces(map.header, map.blocks, *m, subs, source), whole);

  const auto refined = cv::PlanPieces(map.header, map.blocks, *m, SubHashes(map, {1}), source);
  ASSERT_TRUE(refined);
  // With usable hashes only block 1's first sub-block, hash subBlocks[4], is fetched; its other
  // three sub-blocks are copied from the same offsets in the old file, where they are unchanged.
  const std::vector<cv::DeltaPiece> expected = {{0, 4 * K, 0, map.blocks[0].strong},
                                                {4 * K, 1 * K, std::nullopt, map.subBlocks[4]},
                                                {5 * K, 1 * K, 5 * K, map.subBlocks[5]},
                                                {6 * K, 1 * K, 6 * K, map.subBlocks[6]},
                                                {7 * K, 1 * K, 7 * K, map.subBlocks[7]},
                                                {8 * K, 4 * K, 8 * K, map.blocks[2].strong}};
  EXPECT_EQ(*refined, expected);

  // The next read fails, so refinement, which reads the old file, must make PlanPieces return
  // nothing.
  source.failFrom = source.reads.size() + 1;
  EXPECT_FALSE(cv::PlanPieces(map.header, map.blocks, *m, SubHashes(map, {1}), source));
}

TEST(BlockMatchTest, PlanGapRefusesAGapOutsideTheFile) {
  const std::string now = Random(3 * 4 * K, 61);
  const cv::BlockMap map = MapOf(now, 4 * K, 1 * K);
  MemorySource source(now);
  cv::PlanReads reads(source);
  // The map has 3 blocks, so a gap ending at 4 runs past the file and is refused.
  EXPECT_FALSE(cv::PlanGap(map.header, map.blocks, {2, 4, 4 * K, std::nullopt}, {}, reads));
  // An end before first is refused too.
  EXPECT_FALSE(cv::PlanGap(map.header, map.blocks, {2, 1, std::nullopt, std::nullopt}, {}, reads));
  // An empty gap after the last block is allowed and plans nothing.
  EXPECT_EQ(cv::PlanGap(map.header, map.blocks, {3, 3, 8 * K, std::nullopt}, {}, reads),
            std::vector<cv::DeltaPiece>{});
  EXPECT_TRUE(cv::GapBlocksToRefine({3, 3, 8 * K, std::nullopt}, 3).empty());
  // One block between two found ones is named once.
  EXPECT_EQ(cv::GapBlocksToRefine({1, 2, 0, 8 * K}, 3), std::vector<std::uint64_t>{1});
}

TEST(BlockMatchTest, FetchRangesMergeNearbyPiecesWithinTheRequestLimit) {
  // Pieces laid end to end from a pattern: F fetched, C copied; each 100 bytes.
  auto pieces = [](const char* pattern) {
    std::vector<cv::DeltaPiece> out;
    std::uint64_t at = 0;
    for (const char* p = pattern; *p; ++p, at += 100)
      out.push_back({at, 100, *p == 'C' ? std::optional<std::uint64_t>(at) : std::nullopt, 0});
    return out;
  };
  struct Case {
    const char* pattern;
    std::uint64_t gapLimit, maxRequest;
    std::vector<cv::FetchRange> expected;
  };
  // A run of copied bytes no longer than gapLimit is fetched with the pieces around it (FCF merges
  // at 100, not at 99); a request ends on a piece boundary and stays within maxRequest unless one
  // piece alone is larger, so 250 still gives ranges of 200.
  const Case cases[] = {
      {"", 0, 1000, {}},
      {"CCC", 1000, 1000, {}},
      {"FFF", 0, 1000, {{0, 300}}},
      {"FCF", 0, 1000, {{0, 100}, {200, 100}}},
      {"FCF", 99, 1000, {{0, 100}, {200, 100}}},
      {"FCF", 100, 1000, {{0, 300}}},
      {"FCCF", 100, 1000, {{0, 100}, {300, 100}}},
      {"CFFCCFC", 200, 1000, {{100, 500}}},
      {"FFFFF", 0, 200, {{0, 200}, {200, 200}, {400, 100}}},
      {"FFFFF", 0, 250, {{0, 200}, {200, 200}, {400, 100}}},
      {"FCFFF", 100, 300, {{0, 300}, {300, 200}}},
      {"FFF", 0, 50, {{0, 100}, {100, 100}, {200, 100}}},  // a piece is never split
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cv::FetchRanges(pieces(c.pattern), c.gapLimit, c.maxRequest), c.expected)
        << c.pattern << " gap " << c.gapLimit << " max " << c.maxRequest;
  }
  // Pieces of other lengths: the request ends with the last piece it takes.
  const std::vector<cv::DeltaPiece> mixed = {{0, 10, std::nullopt, 0}, {10, 4000, 10, 0}, {4010, 1, std::nullopt, 0}};
  // The 4000 copied bytes fit the gap limit, so all three pieces go in one request of 4011 bytes;
  // one byte less and the copied piece splits it in two.
  EXPECT_EQ(cv::FetchRanges(mixed, 4000, 5000), (std::vector<cv::FetchRange>{{0, 4011}}));
  EXPECT_EQ(cv::FetchRanges(mixed, 3999, 5000), (std::vector<cv::FetchRange>{{0, 10}, {4010, 1}}));
}

}  // namespace
}  // namespace cvtest
