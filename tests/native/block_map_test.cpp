// Block maps: what the builder writes, what the readers take and refuse, and
// the weak checksum's rolling form.
#include "patch/block_map.h"

#include "hash/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace cvtest {
namespace {

// Tests the block-map builder and its readers. BuildMap feeds seeded random bytes through
// BlockMapBuilder in chosen piece sizes, and Finish writes the map with the fixed kMd5 text.
// ReadBlockMap, ReadBlockMapHeader, ReadBlockTable, ReadCheckpoints and ReadSubBlockHashes are
// then checked against freshly computed checksums and MD5 states, and against copies broken in
// place by Put32 and Put64. The cases show the header layout: version at byte 8, block size at 12,
// sub-block size at 16, checkpoint interval at 20, file length at 24 and MD5 text at 32 to 63. The
// header is 64 bytes, followed by 12 bytes per block, 16 per checkpoint and 8 per sub-block.
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

// The same seed always gives the same bytes, and each byte is the low byte of one draw. Callers
// seed with the length so that each case differs but still reproduces.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 r(seed);
  for (char& c : out) c = static_cast<char>(r() & 0xFF);
  return out;
}

// Views the string's bytes as unsigned, the form WeakChecksum and RollingChecksum take.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string BuildMap(const std::string& data, std::uint32_t blockSize, std::uint32_t subBlockSize,
                     std::size_t chunk = 0, std::uint32_t interval = cv::kDefaultCheckpointInterval) {
  cv::BlockMapBuilder b(blockSize, subBlockSize, interval);
  // A chunk of 0 means one piece: with chunk = size + 1 the loop runs once, or not at all for
  // empty data, so Feed is never called for a zero-length file.
  if (chunk == 0) chunk = data.size() + 1;
  // The last piece is whatever remains: 10000 bytes in chunks of 4096 are fed as 4096, 4096 and
  // 1808.
  for (std::size_t pos = 0; pos < data.size(); pos += chunk)
    b.Feed(data.data() + pos, std::min(chunk, data.size() - pos));
  return b.Finish(kMd5);
}

// Writes little-endian over four existing bytes, so at + 4 must not pass the end. For example,
// 0x01000001 at offset 8 becomes the bytes 01 00 00 01.
void Put32(std::string& map, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) map[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put64(std::string& map, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) map[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(BlockMapTest, BuiltMapDescribesEveryBlockAndSubBlock) {
  struct Case {
    std::size_t length;
    std::uint32_t blockSize, subBlockSize;
  };
  const Case cases[] = {
      {0, 4096, 1024},              // an empty file: a header alone
      {1, 4096, 1024},              // one byte
      {4096, 4096, 1024},           // one full block
      {4096 * 5 + 1, 4096, 1024},   // a one-byte last block
      {70000, 65536, 4096},         // short last block, short last sub-block
      {200000, 8192, 8192},         // sub-block as large as the block
      {3 * 65536, 65536, 1024},     // whole blocks only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string data = RandomBytes(c.length, c.length);
    const std::string map = BuildMap(data, c.blockSize, c.subBlockSize);
    const auto m = cv::ReadBlockMap(map);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.blockSize, c.blockSize);
    EXPECT_EQ(m->header.subBlockSize, c.subBlockSize);
    EXPECT_EQ(m->header.fileLength, c.length);
    EXPECT_EQ(m->header.md5, kMd5);
    EXPECT_EQ(map.size(), m->header.MapLength());
    // Counts round up: 70000 bytes make 2 blocks of 65536 (the last holds 4464) and 18 sub-blocks
    // of 4096.
    ASSERT_EQ(m->blocks.size(), (c.length + c.blockSize - 1) / c.blockSize);
    ASSERT_EQ(m->subBlocks.size(), (c.length + c.subBlockSize - 1) / c.subBlockSize);
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < m->blocks.size(); ++i) {
      const std::size_t at = i * c.blockSize;
      const std::uint32_t n = m->header.BlockLength(i);
      // Only the last block may be short: with 20481 bytes and 4096-byte blocks, block 5 starts at
      // 20480 and holds 1 byte.
      EXPECT_EQ(n, std::min<std::size_t>(c.blockSize, c.length - at));
      EXPECT_EQ(m->blocks[i].weak, cv::WeakChecksum(U(data) + at, n)) << i;
      EXPECT_EQ(m->blocks[i].strong, cv::StrongHash(data.data() + at, n)) << i;
      covered += n;
    }
    EXPECT_EQ(covered, c.length);
    for (std::size_t j = 0; j < m->subBlocks.size(); ++j) {
      const std::size_t at = j * c.subBlockSize;
      const std::uint32_t n = m->header.SubBlockLength(j);
      EXPECT_EQ(n, std::min<std::size_t>(c.subBlockSize, c.length - at));
      EXPECT_EQ(m->subBlocks[j], cv::StrongHash(data.data() + at, n)) << j;
    }
    // An index one past the last block or sub-block has length 0.
    EXPECT_EQ(m->header.BlockLength(m->blocks.size()), 0u);
    EXPECT_EQ(m->header.SubBlockLength(m->subBlocks.size()), 0u);

    // The header and block table read in their own steps give the same.
    const auto header = cv::ReadBlockMapHeader(map);
    ASSERT_TRUE(header);
    // The slice runs from the end of the header to SubTableOffset, and parsing it alone must give
    // the same entries that ReadBlockMap gave.
    const auto table = cv::ReadBlockTable(
        *header, std::string_view(map).substr(cv::kBlockMapHeaderSize, header->SubTableOffset() - cv::kBlockMapHeaderSize));
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, m->blocks);
  }
}

TEST(BlockMapTest, FeedingInAnyPiecesGivesTheSameMap) {
  const std::string data = RandomBytes(4096 * 7 + 333, 7);
  const std::string whole = BuildMap(data, 4096, 1024);
  // The sizes fall one byte either side of the sub-block (1024) and block (4096) sizes, so the
  // builder must carry part-filled blocks and sub-blocks across Feed calls and still write
  // identical bytes.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1023}, std::size_t{4095},
                                  std::size_t{4096}, std::size_t{4097}, std::size_t{10000}}) {
    EXPECT_EQ(BuildMap(data, 4096, 1024, chunk), whole) << chunk;
  }
}

TEST(BlockMapTest, BuilderWritesTheMd5InLowercaseAndRefusesWhatNoReaderTakes) {
  cv::BlockMapBuilder upper(4096, 1024);
  // Upper-case MD5 text is accepted and stored folded to lower case.
  const auto map = cv::ReadBlockMap(upper.Finish("0123456789ABCDEF0123456789ABCDEF"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->header.md5, kMd5);

  // Refused texts: empty, 31 characters, 33 characters, a non-hex 'g', and a blank. In each case
  // Finish returns an empty string.
  for (const char* md5 : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef0123456789abcdeg", "0123456789abcdef 123456789abcdef"}) {
    cv::BlockMapBuilder b(4096, 1024);
    EXPECT_EQ(b.Finish(md5), "") << md5;
  }
  struct Sizes {
    std::uint32_t block, sub;
  };
  // Each pair breaks a rule the header reader also enforces: block size under 4K, over 16M or not
  // a power of two; sub-block size under 1K, larger than the block or not a power of two; or both
  // zero.
  for (const Sizes s : {Sizes{2048, 1024}, Sizes{32u << 20, 4096}, Sizes{12288, 4096}, Sizes{4096, 512},
                        Sizes{4096, 8192}, Sizes{0, 0}, Sizes{65536, 3000}}) {
    cv::BlockMapBuilder b(s.block, s.sub);
    b.Feed("abc", 3);
    EXPECT_EQ(b.Finish(kMd5), "") << s.block << "/" << s.sub;
  }
}

// Every field broken in turn: the readers refuse each.
TEST(BlockMapTest, ReadersRefuseMalformedMaps) {
  // 10000 bytes make ceil(10000/4096) = 3 blocks and ceil(10000/1024) = 10 sub-blocks. The size
  // check below shows that the default interval adds no checkpoint entries here: 64 + 36 + 80 =
  // 180.
  const std::string good = BuildMap(RandomBytes(10000, 3), 4096, 1024);  // 3 blocks, 10 sub-blocks
  ASSERT_TRUE(cv::ReadBlockMap(good));
  ASSERT_EQ(good.size(), 64u + 12 * 3 + 8 * 10);

  struct Case {
    const char* name;
    std::function<void(std::string&)> breakIt;
    bool headerRefused;  // ReadBlockMapHeader alone refuses it too
  };
  const Case cases[] = {
      {"magic", [](std::string& m) { m[0] = 'c'; }, true},
      {"magic end", [](std::string& m) { m[7] = 'Z'; }, true},
      {"version 0", [](std::string& m) { Put32(m, 8, 0); }, true},
      {"version 3", [](std::string& m) { Put32(m, 8, 3); }, true},
      {"version high byte", [](std::string& m) { Put32(m, 8, 0x01000001); }, true},
      {"block size 0", [](std::string& m) { Put32(m, 12, 0); }, true},
      {"block size below 4K", [](std::string& m) { Put32(m, 12, 2048); }, true},
      {"block size above 16M", [](std::string& m) { Put32(m, 12, 32u << 20); }, true},
      {"block size not a power of two", [](std::string& m) { Put32(m, 12, 4096 + 1024); }, true},
      {"block size 2^31", [](std::string& m) { Put32(m, 12, 0x80000000u); }, true},
      {"sub-block size 0", [](std::string& m) { Put32(m, 16, 0); }, true},
      {"sub-block size below 1K", [](std::string& m) { Put32(m, 16, 512); }, true},
      {"sub-block size above the block", [](std::string& m) { Put32(m, 16, 8192); }, true},
      {"sub-block size not a power of two", [](std::string& m) { Put32(m, 16, 3072); }, true},
      {"checkpoint interval 0", [](std::string& m) { Put32(m, 20, 0); }, true},
      {"checkpoint interval 1", [](std::string& m) { Put32(m, 20, 1); }, true},
      {"checkpoint interval below 64K", [](std::string& m) { Put32(m, 20, 32768); }, true},
      {"checkpoint interval above 1G", [](std::string& m) { Put32(m, 20, 0x80000000u); }, true},
      {"checkpoint interval not a power of two", [](std::string& m) { Put32(m, 20, 3u << 20); }, true},
      {"checkpoint interval below the block size", [](std::string& m) { Put32(m, 12, 2u << 20); }, true},
      {"version 1 with an interval (flags)", [](std::string& m) { Put32(m, 8, 1); }, true},
      {"length above 2^50", [](std::string& m) { Put64(m, 24, (std::uint64_t{1} << 50) + 1); }, true},
      {"length 2^64-1 (table sizes would wrap)", [](std::string& m) { Put64(m, 24, ~std::uint64_t{0}); }, true},
      {"length 2^62", [](std::string& m) { Put64(m, 24, std::uint64_t{1} << 62); }, true},
      {"md5 uppercase", [](std::string& m) { m[32] = 'A'; }, true},
      {"md5 not hex", [](std::string& m) { m[40] = 'g'; }, true},
      {"md5 NUL", [](std::string& m) { m[63] = '\0'; }, true},
      {"md5 blank", [](std::string& m) { m[50] = ' '; }, true},
      {"length one more (a block more)", [](std::string& m) { Put64(m, 24, 4096 * 3 + 1); }, false},
      {"length one sub-block less", [](std::string& m) { Put64(m, 24, 10000 - 1808); }, false},
      {"length 2^50 (tables far longer than the bytes)", [](std::string& m) { Put64(m, 24, std::uint64_t{1} << 50); },
       false},
      {"length 0 with tables", [](std::string& m) { Put64(m, 24, 0); }, false},
      {"truncated by one byte", [](std::string& m) { m.pop_back(); }, false},
      {"truncated to the header", [](std::string& m) { m.resize(64); }, false},
      {"truncated within the header", [](std::string& m) { m.resize(63); }, true},
      {"empty", [](std::string& m) { m.clear(); }, true},
      {"one extra byte", [](std::string& m) { m.push_back('\0'); }, false},
      {"an extra sub-block entry", [](std::string& m) { m.append(8, '\0'); }, false},
  };
  // Each case breaks a fresh copy. The full reader must refuse every case, but the header reader
  // refuses only a broken header. A length that is valid on its own passes the header check and
  // fails only against the bytes present: 10000 - 1808 = 8192 expects 2 blocks and 8 sub-blocks,
  // or 152 bytes, not 180.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.breakIt(bad);
    EXPECT_FALSE(cv::ReadBlockMap(bad));
    EXPECT_EQ(!cv::ReadBlockMapHeader(bad), c.headerRefused);
  }
}

TEST(BlockMapTest, HeaderLimitsAreInclusive) {
  std::string map = BuildMap("", 4096, 1024);
  struct Case {
    std::uint32_t block, sub;
    std::uint64_t length;
  };
  for (const Case c : {Case{4096, 1024, 0}, Case{16u << 20, 16u << 20, 1}, Case{4096, 4096, std::uint64_t{1} << 50},
                       Case{65536, 1024, 12345}}) {
    // The interval may not be below the block size, so for the 16M block it is raised to match.
    const std::uint32_t interval = std::max(c.block, cv::kDefaultCheckpointInterval);
    Put32(map, 12, c.block);
    Put32(map, 16, c.sub);
    Put32(map, 20, interval);
    Put64(map, 24, c.length);
    const auto h = cv::ReadBlockMapHeader(map);
    ASSERT_TRUE(h) << c.block << "/" << c.sub << "/" << c.length;
    // Checkpoints fall after each whole interval except at the file's end: with a 65536 interval,
    // 65536 bytes give 0 and 65537 give 1.
    const std::uint64_t checkpoints = c.length == 0 ? 0 : (c.length - 1) / interval;
    // Each limit is accepted at its exact value, and MapLength must follow the same round-up
    // counts: 2^50 bytes in 4096-byte blocks give 2^38 blocks and as many sub-blocks.
    EXPECT_EQ(h->MapLength(), 64 + 12 * ((c.length + c.block - 1) / c.block) + 16 * checkpoints +
                                  8 * ((c.length + c.sub - 1) / c.sub));
  }
}

// The checkpoints are MD5's states after each whole interval but the file's
// end; a map made without them is a version-1 map, read as before.
TEST(BlockMapTest, CheckpointsAreTheMd5StatesAtEveryInterval) {
  // 64K is the smallest interval the header accepts.
  constexpr std::uint32_t kInterval = 64 * 1024;
  struct Case {
    std::size_t length;
    std::size_t checkpoints;
  };
  // 3 * kInterval exactly gives 2 checkpoints, not 3, because the end of the file carries none;
  // 100 more bytes add the third.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{kInterval, 0}, Case{kInterval + 1, 1}, Case{3 * kInterval, 2},
                       Case{3 * kInterval + 100, 3}}) {
    SCOPED_TRACE(c.length);
    const std::string data = RandomBytes(c.length, c.length + 5);
    // Feeding in one piece, in pieces of 1000 that straddle interval edges, and in pieces aligned
    // to the interval must all give the same checkpoints.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1000}, std::size_t{kInterval}}) {
      const auto m = cv::ReadBlockMap(BuildMap(data, 4096, 1024, chunk, kInterval));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->header.checkpointInterval, kInterval);
      ASSERT_EQ(m->checkpoints.size(), c.checkpoints);
      for (std::size_t k = 0; k < c.checkpoints; ++k) {
        cv::Md5Context ctx;
        cv::Md5Init(ctx);
        // Checkpoint k is MD5's raw state after (k + 1) intervals of input, compared word for word
        // with ctx.state rather than as a final digest.
        cv::Md5Update(ctx, data.data(), (k + 1) * kInterval);
        EXPECT_TRUE(std::equal(m->checkpoints[k].begin(), m->checkpoints[k].end(), ctx.state)) << k;
      }
    }
    // The builder's MD5 is the file's: the publisher's tool writes it as the digest.
    cv::BlockMapBuilder b(4096, 1024, kInterval);
    for (std::size_t pos = 0; pos < data.size(); pos += 1000) {
      b.Feed(data.data() + pos, std::min<std::size_t>(1000, data.size() - pos));
    }
    // The builder hashes MD5 only when given a nonzero interval, as the check after the loop shows
    // for interval 0.
    ASSERT_TRUE(b.HashesMd5());
    cv::Md5Context whole;
    cv::Md5Init(whole);
    cv::Md5Update(whole, data.data(), data.size());
    EXPECT_EQ(b.Md5Text(), cv::Md5FinalHex(whole));
  }
  EXPECT_FALSE(cv::BlockMapBuilder(4096, 1024, 0).HashesMd5());
  const std::string data = RandomBytes(3 * kInterval, 9);
  // An interval of 0 makes a version-1 map: bytes 8 to 11 hold 1, little-endian.
  const std::string v1 = BuildMap(data, 4096, 1024, 0, 0);
  EXPECT_EQ(v1.substr(8, 4), std::string("\x01\0\0\0", 4));
  const auto m = cv::ReadBlockMap(v1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.checkpointInterval, 0u);
  EXPECT_TRUE(m->checkpoints.empty());
  // 196608 bytes give 48 blocks of 4096 and 192 sub-blocks of 1024, so 64 + 576 + 1536 = 2176
  // bytes with no checkpoints.
  EXPECT_EQ(v1.size(), 64u + 12 * 48 + 8 * 192);
  // The same tables with the checkpoints between them.
  const auto m2 = cv::ReadBlockMap(BuildMap(data, 4096, 1024, 0, kInterval));
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->blocks, m->blocks);
  EXPECT_EQ(m2->subBlocks, m->subBlocks);
  // Three whole intervals give two checkpoints, adding 32 bytes to the same two tables.
  EXPECT_EQ(m2->header.MapLength(), v1.size() + 16 * 2);
  // A version-2 map cut or lengthened by one checkpoint is refused.
  std::string cut = BuildMap(data, 4096, 1024, 0, kInterval);
  // Removes the first checkpoint, which starts right after the 48-entry block table.
  cut.erase(64 + 12 * 48, 16);
  EXPECT_FALSE(cv::ReadBlockMap(cut));
  // ReadCheckpoints takes exactly 16 bytes per expected checkpoint: for two checkpoints, 32 bytes
  // pass and 16 or 48 fail.
  EXPECT_FALSE(cv::ReadCheckpoints(m2->header, std::string(16, '\0')));
  EXPECT_FALSE(cv::ReadCheckpoints(m2->header, std::string(48, '\0')));
  EXPECT_TRUE(cv::ReadCheckpoints(m2->header, std::string(32, '\0')));
}

TEST(BlockMapTest, TableReadersTakeExactLengthsOnly) {
  const std::string map = BuildMap(RandomBytes(10000, 4), 4096, 1024);
  const auto h = cv::ReadBlockMapHeader(map);
  ASSERT_TRUE(h);
  // 36 bytes are the 3 block entries of 12 bytes each; shorter, partial or longer slices are
  // refused.
  const std::string_view table = std::string_view(map).substr(64, 36);
  EXPECT_TRUE(cv::ReadBlockTable(*h, table));
  EXPECT_FALSE(cv::ReadBlockTable(*h, table.substr(0, 35)));
  EXPECT_FALSE(cv::ReadBlockTable(*h, table.substr(0, 24)));
  EXPECT_FALSE(cv::ReadBlockTable(*h, std::string_view(map).substr(64, 37)));

  const auto none = cv::ReadSubBlockHashes("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Each hash is a little-endian 64-bit value: the first 8 bytes read as 1, and the second 8, with
  // only the top bit set, read as 2^63.
  const auto two = cv::ReadSubBlockHashes(std::string_view("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x80", 16));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::uint64_t>{1, std::uint64_t{1} << 63}));
  // Only multiples of 8 bytes are accepted.
  EXPECT_FALSE(cv::ReadSubBlockHashes(std::string_view("\0\0\0\0\0\0\0", 7)));
  EXPECT_FALSE(cv::ReadSubBlockHashes(std::string_view("\0\0\0\0\0\0\0\0\0", 9)));
}

TEST(BlockMapTest, RollingChecksumEqualsTheChecksumOfEachWindow) {
  const std::string data = RandomBytes(20000, 11);
  for (const std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{71}, std::size_t{1000},
                              std::size_t{4096}, std::size_t{8195}}) {
    SCOPED_TRACE(n);
    cv::RollingChecksum r;
    // Start sums the first n bytes. Each Roll then drops data[p-1] and adds data[p+n-1], sliding
    // the window by one, and the result must match a fresh WeakChecksum over every window,
    // including odd lengths.
    r.Start(U(data), n);
    ASSERT_EQ(r.Value(), cv::WeakChecksum(U(data), n));
    for (std::size_t p = 1; p + n <= data.size(); ++p) {
      r.Roll(U(data)[p - 1], U(data)[p + n - 1]);
      ASSERT_EQ(r.Value(), cv::WeakChecksum(U(data) + p, n)) << p;
    }
  }
}

// Runs of one byte and short repeated patterns are common in game files
// (padding, empty tables); the weak checksum must still tell them apart, or
// every such window of an old file would cost a strong hash.
TEST(BlockMapTest, WeakChecksumSeparatesRepetitiveWindows) {
  constexpr std::size_t kWindow = 65536;
  std::vector<std::uint32_t> seen;
  auto add = [&](const std::string& w) { seen.push_back(cv::WeakChecksum(U(w), w.size())); };
  // 256 constant windows, 8 patterns and 2 moved single bytes give 266 checksums, which must all
  // differ.
  for (int c = 0; c < 256; ++c) add(std::string(kWindow, static_cast<char>(c)));
  using std::string_literals::operator""s;
  for (const std::string& pattern : {"ab"s, "ba"s, "abcd"s, "dcba"s, "\x01\0\0\0"s, "\0\0\0\x01"s, "\0\x01"s, "\x01\0"s}) {
    ASSERT_FALSE(pattern.empty());
    std::string w;
    while (w.size() < kWindow) w += pattern;
    add(w);
  }
  // The same bytes in another order.
  std::string w(kWindow, '\0');
  // Same bytes, different position: the checksum must depend on where a byte sits, not only on
  // which bytes occur.
  w[10] = 1;
  add(w);
  w[10] = 0;
  w[20] = 1;
  add(w);
  std::sort(seen.begin(), seen.end());
  // After sorting, no two neighbours are equal, so every window got its own checksum.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace cvtest
