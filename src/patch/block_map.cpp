/*
 * Reads and writes the block map format. The readers check the 64-byte header against the format's
 * limits, derive each section's count and offset from it, and parse a table only when its byte
 * length matches exactly. BlockMapBuilder takes a file's bytes in pieces of any size and cuts them
 * into blocks, each giving a weak checksum, a strong hash and the strong hashes of its sub-blocks.
 * When checkpoints are on, it also records the MD5 state at every multiple of the interval, and
 * Finish then writes the header and the three tables in order. RollingChecksum and WeakChecksum
 * share block_checksum's arithmetic, so a window rolled to a position gives the same value as one
 * hashed afresh.
 */
#include "patch/block_map.h"

#include <algorithm>
#include <cstring>

#include "patch/block_checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace cv {

namespace {

// Eight chars with no terminator, so sizeof is 8, matching the first eight bytes of a map.
constexpr char kMagic[8] = {'C', 'V', 'B', 'L', 'O', 'C', 'K', 'S'};
// The MD5 text fills the header's last 32 bytes, offsets 32 to 63.
constexpr std::size_t kMd5Offset = 32;
constexpr std::size_t kMd5Length = 32;

// Builds the word byte by byte, so a map reads the same on any host and at any alignment.
std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Load64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Load32(p)) | static_cast<std::uint64_t>(Load32(p + 4)) << 32;
}

// Appends the lowest byte first, the order Load32 reads.
void Store32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Store64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// v & (v - 1) clears the lowest set bit, leaving 0 only for a single bit: 4096 & 4095 is 0, while
// 6 & 5 is 4.
bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Both sizes are powers of two with S no larger than B, so S divides B. Sub-blocks therefore never
// straddle a block boundary, and counting them block by block gives ceil(L / S) in all.
bool ValidSizes(std::uint32_t blockSize, std::uint32_t subBlockSize) {
  return IsPowerOfTwo(blockSize) && blockSize >= kMinBlockSize && blockSize <= kMaxBlockSize &&
         IsPowerOfTwo(subBlockSize) && subBlockSize >= kMinSubBlockSize && subBlockSize <= blockSize;
}

// A valid interval is a power of two of at least 64 KiB, and so a multiple of 64, MD5's block
// length.
bool ValidInterval(std::uint32_t interval) {
  return IsPowerOfTwo(interval) && interval >= kMinCheckpointInterval && interval <= kMaxCheckpointInterval;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The MD5 text in lowercase; empty when it is not 32 hex digits.
std::string LowerMd5(std::string_view md5) {
  if (md5.size() != kMd5Length) return {};
  std::string out(md5);
  for (char& c : out) {
    // Uppercase A to F is folded before the check, so mixed case is accepted; any other character
    // empties the result.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!IsLowerHex(c)) return {};
  }
  return out;
}

// p must hold count * 8 bytes.
std::vector<std::uint64_t> ReadHashes(const unsigned char* p, std::size_t count) {
  std::vector<std::uint64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = Load64(p + i * kSubBlockSumSize);
  return out;
}

}  // namespace

std::uint64_t BlockMapHeader::BlockCount() const {
  // Rounds up; a zero size, as in a default header, yields no blocks instead of a division by
  // zero. Example: L = 300 KiB and B = 128 KiB give 3 blocks.
  return blockSize == 0 ? 0 : (fileLength + blockSize - 1) / blockSize;
}

std::uint64_t BlockMapHeader::SubBlockCount() const {
  return subBlockSize == 0 ? 0 : (fileLength + subBlockSize - 1) / subBlockSize;
}

std::uint64_t BlockMapHeader::CheckpointCount() const {
  // (L - 1) / C equals ceil(L / C) - 1. L = 3 MiB with C = 1 MiB gives 2, and so does L = 2.5 MiB;
  // an empty file or C = 0 gives none.
  return checkpointInterval == 0 || fileLength == 0 ? 0 : (fileLength - 1) / checkpointInterval;
}

std::uint64_t BlockMapHeader::CheckpointOffset() const { return kBlockMapHeaderSize + kBlockSumSize * BlockCount(); }

std::uint64_t BlockMapHeader::SubTableOffset() const { return CheckpointOffset() + kCheckpointSize * CheckpointCount(); }

// Example: L = 300 KiB, B = 128 KiB, S = 4 KiB and C = 1 MiB give 3 blocks, 0 checkpoints and 75
// sub-blocks, so 64 + 36 + 0 + 600 = 700 bytes.
std::uint64_t BlockMapHeader::MapLength() const { return SubTableOffset() + kSubBlockSumSize * SubBlockCount(); }

std::uint32_t BlockMapHeader::BlockLength(std::uint64_t i) const {
  if (i >= BlockCount()) return 0;
  // Only the last block can be short; in the example above, block 2 is 300 - 256 = 44 KiB. The
  // result never exceeds blockSize, so it fits 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, fileLength - i * blockSize));
}

std::uint32_t BlockMapHeader::SubBlockLength(std::uint64_t j) const {
  if (j >= SubBlockCount()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(subBlockSize, fileLength - j * subBlockSize));
}

std::optional<BlockMapHeader> ReadBlockMapHeader(std::string_view bytes) {
  if (bytes.size() < kBlockMapHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint32_t version = Load32(p + 8);
  if (version != kBlockMapVersion && version != kBlockMapVersionWithoutCheckpoints) return std::nullopt;
  BlockMapHeader h;
  h.blockSize = Load32(p + 12);
  h.subBlockSize = Load32(p + 16);
  if (!ValidSizes(h.blockSize, h.subBlockSize)) return std::nullopt;
  if (version == kBlockMapVersion) {
    h.checkpointInterval = Load32(p + 20);
    // The interval must be at least the block size; both being powers of two, it is then a whole
    // number of blocks.
    if (!ValidInterval(h.checkpointInterval) || h.checkpointInterval < h.blockSize) return std::nullopt;
  } else if (Load32(p + 20) != 0) {
    // In a version-1 map field 20 is flags, and only 0 is accepted.
    return std::nullopt;
  }
  h.fileLength = Load64(p + 24);
  // The limit keeps every count and offset derived from the header far inside 64 bits.
  if (h.fileLength > kMaxMappedLength) return std::nullopt;
  h.md5.assign(bytes.data() + kMd5Offset, kMd5Length);
  // Only lowercase is accepted here, while Finish lowercases what it is given, so the maps it
  // writes pass.
  if (!std::all_of(h.md5.begin(), h.md5.end(), IsLowerHex)) return std::nullopt;
  return h;
}

std::optional<std::vector<BlockSum>> ReadBlockTable(const BlockMapHeader& header, std::string_view bytes) {
  // Counts stay far below 2^64 / 12 for any header within the limits; the
  // comparison is made in 64 bits so that a 32-bit size_t cannot wrap it.
  if (static_cast<std::uint64_t>(bytes.size()) != kBlockSumSize * header.BlockCount()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size() / kBlockSumSize;
  std::vector<BlockSum> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each 12-byte entry holds the weak checksum and then the strong hash.
    out[i].weak = Load32(p + i * kBlockSumSize);
    out[i].strong = Load64(p + i * kBlockSumSize + 4);
  }
  return out;
}

std::optional<std::vector<DigestState>> ReadCheckpoints(const BlockMapHeader& header, std::string_view bytes) {
  if (static_cast<std::uint64_t>(bytes.size()) != kCheckpointSize * header.CheckpointCount()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<DigestState> out(bytes.size() / kCheckpointSize);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Words A, B, C and D in that order, 4 bytes each.
    for (std::size_t w = 0; w < 4; ++w) out[i][w] = Load32(p + i * kCheckpointSize + 4 * w);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> ReadSubBlockHashes(std::string_view bytes) {
  // Only the entry size is checked here; ReadBlockMap compares the count with SubBlockCount.
  if (bytes.size() % kSubBlockSumSize != 0) return std::nullopt;
  return ReadHashes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / kSubBlockSumSize);
}

std::optional<BlockMap> ReadBlockMap(std::string_view bytes) {
  auto header = ReadBlockMapHeader(bytes);
  // The total length is checked before slicing, so every offset below lies within bytes and fits
  // size_t.
  if (!header || static_cast<std::uint64_t>(bytes.size()) != header->MapLength()) return std::nullopt;
  const auto checkOffset = static_cast<std::size_t>(header->CheckpointOffset());
  const auto subOffset = static_cast<std::size_t>(header->SubTableOffset());
  auto blocks = ReadBlockTable(*header, bytes.substr(kBlockMapHeaderSize, checkOffset - kBlockMapHeaderSize));
  auto checkpoints = ReadCheckpoints(*header, bytes.substr(checkOffset, subOffset - checkOffset));
  auto subBlocks = ReadSubBlockHashes(bytes.substr(subOffset));
  // ReadSubBlockHashes has no header, so its count is checked here.
  if (!blocks || !checkpoints || !subBlocks || subBlocks->size() != header->SubBlockCount()) return std::nullopt;
  return BlockMap{std::move(*header), std::move(*blocks), std::move(*checkpoints), std::move(*subBlocks)};
}

// XXH_INLINE_ALL compiles xxHash into this file; Finish stores the 64-bit result little-endian.
std::uint64_t StrongHash(const void* data, std::size_t n) { return XXH3_64bits(data, n); }

std::uint32_t WeakChecksum(const unsigned char* data, std::size_t n) {
  // The upper 32 bits of the window's polynomial; RollingChecksum::Value after Start over the same
  // bytes gives the same number.
  return block_checksum::Fold(block_checksum::Hash(data, n));
}

void RollingChecksum::Start(const unsigned char* data, std::size_t n) {
  m_hash = block_checksum::Hash(data, n);
  // P^n is the weight the leaving byte reaches after the multiply in Roll; the window length stays
  // n until the next Start.
  m_outFactor = block_checksum::Power(block_checksum::kMultiplier, n);
}

void RollingChecksum::Roll(unsigned char out, unsigned char in) {
  // out must be the byte at the window's front. Multiplying by P raises every weight by one power,
  // the term T[out]·P^n is taken away and T[in] enters with weight 1, which equals Hash over the
  // shifted window modulo 2^64.
  m_hash = block_checksum::Roll(m_hash, m_outFactor, out, in);
}

std::uint32_t RollingChecksum::Value() const { return block_checksum::Fold(m_hash); }

// An interval below the block size is raised to it, while 0 keeps checkpoints off; the block
// buffer is reserved only when the sizes are valid.
BlockMapBuilder::BlockMapBuilder(std::uint32_t blockSize, std::uint32_t subBlockSize, std::uint32_t checkpointInterval)
    : m_blockSize(blockSize),
      m_subBlockSize(subBlockSize),
      m_checkpointInterval(checkpointInterval == 0 ? 0 : std::max(checkpointInterval, blockSize)) {
  if (ValidSizes(m_blockSize, m_subBlockSize)) m_block.reserve(m_blockSize);
  Md5Init(m_md5);
}

namespace {

void AddBlock(const char* data, std::size_t n, std::uint32_t subBlockSize, std::vector<BlockSum>& blocks,
              std::vector<std::uint64_t>& subBlocks) {
  // Adds one entry per block, then ceil(n / S) sub-block hashes with the last possibly short: a 44
  // KiB block with S = 4 KiB adds 11.
  blocks.push_back({WeakChecksum(reinterpret_cast<const unsigned char*>(data), n), StrongHash(data, n)});
  for (std::size_t off = 0; off < n; off += subBlockSize)
    subBlocks.push_back(StrongHash(data + off, std::min<std::size_t>(subBlockSize, n - off)));
}

}  // namespace

void BlockMapBuilder::Feed(const void* data, std::size_t n) {
  // The length is counted even when the sizes are invalid, though Finish then returns empty.
  m_length += n;
  if (!ValidSizes(m_blockSize, m_subBlockSize)) return;
  // MD5 is taken only for a valid interval, which HashesMd5 reports.
  if (ValidInterval(m_checkpointInterval)) {
    // The MD5's state at every multiple of the interval: the pieces are cut there.
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t left = n;
    while (left > 0) {
      // The bytes left to the next multiple of the interval: with 1.5 MiB fed and C = 1 MiB, that
      // is 0.5 MiB. At an exact multiple it is a whole interval, so no state is recorded twice.
      const std::uint64_t toMark = m_checkpointInterval - m_md5.count % m_checkpointInterval;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, toMark));
      Md5Update(m_md5, bytes, take);
      bytes += take;
      left -= take;
      if (m_md5.count % m_checkpointInterval == 0) {
        // The interval is a multiple of 64, so here no bytes wait in the MD5 buffer and the four
        // state words alone describe the prefix.
        m_checkpoints.push_back({m_md5.state[0], m_md5.state[1], m_md5.state[2], m_md5.state[3]});
      }
    }
  }
  const char* p = static_cast<const char*>(data);
  // A buffered partial block is completed first; if the piece cannot complete it, the piece is
  // used up and Feed returns.
  if (!m_block.empty()) {
    const std::size_t take = std::min<std::size_t>(n, m_blockSize - m_block.size());
    m_block.append(p, take);
    p += take;
    n -= take;
    if (m_block.size() < m_blockSize) return;
    AddBlock(m_block.data(), m_block.size(), m_subBlockSize, m_blocks, m_subBlocks);
    m_block.clear();
  }
  // Whole blocks are hashed straight from the caller's data.
  for (; n >= m_blockSize; p += m_blockSize, n -= m_blockSize)
    AddBlock(p, m_blockSize, m_subBlockSize, m_blocks, m_subBlocks);
  // The remainder, under one block, waits for the next Feed or for Finish.
  m_block.append(p, n);
}

bool BlockMapBuilder::HashesMd5() const {
  return ValidSizes(m_blockSize, m_subBlockSize) && ValidInterval(m_checkpointInterval);
}

std::string BlockMapBuilder::Md5Text() const {
  // Works on a copy because Md5FinalHex pads and compresses its context, which would spoil the
  // running hash that Feed keeps adding to.
  Md5Context copy = m_md5;
  return Md5FinalHex(copy);
}

// Empty when no reader would take the result: sizes out of the format's
// limits, an MD5 that is not 32 hex digits, a file longer than a map covers.
std::string BlockMapBuilder::Finish(std::string_view md5) {
  const std::string lower = LowerMd5(md5);
  if (!ValidSizes(m_blockSize, m_subBlockSize) || lower.empty() || m_length > kMaxMappedLength) return {};
  const bool checkpoints = m_checkpointInterval != 0;
  // An invalid nonzero interval yields no map. For a valid one, Feed recorded a state at every
  // multiple: a 3 MiB file with C = 1 MiB holds states at 1, 2 and 3 MiB, and dropping the last
  // leaves the two that CheckpointCount expects.
  if (checkpoints) {
    if (!ValidInterval(m_checkpointInterval)) return {};
    // A state at the very end of the file is no checkpoint: the MD5 itself stands there.
    if (m_length > 0 && m_length % m_checkpointInterval == 0) m_checkpoints.pop_back();
  }
  // The short last block can only be hashed now, since Feed cannot know it is the last.
  if (!m_block.empty()) {
    AddBlock(m_block.data(), m_block.size(), m_subBlockSize, m_blocks, m_subBlocks);
    m_block.clear();
  }
  std::string out;
  // Reserves the exact map length, 64 + 12N + 16K + 8M.
  out.reserve(kBlockMapHeaderSize + kBlockSumSize * m_blocks.size() + kCheckpointSize * m_checkpoints.size() +
              kSubBlockSumSize * m_subBlocks.size());
  out.append(kMagic, sizeof kMagic);
  Store32(out, checkpoints ? kBlockMapVersion : kBlockMapVersionWithoutCheckpoints);
  Store32(out, m_blockSize);
  Store32(out, m_subBlockSize);
  // Version 1 writes 0 in field 20, as its reader requires.
  Store32(out, checkpoints ? m_checkpointInterval : 0);
  Store64(out, m_length);
  // The 32 lowercase digits fill bytes 32 to 63 and complete the 64-byte header.
  out += lower;
  for (const BlockSum& b : m_blocks) {
    Store32(out, b.weak);
    Store64(out, b.strong);
  }
  for (const DigestState& c : m_checkpoints) {
    for (const std::uint32_t w : c) Store32(out, w);
  }
  for (const std::uint64_t h : m_subBlocks) Store64(out, h);
  return out;
}

}  // namespace cv
