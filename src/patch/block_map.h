// The block map of one game file (`<file>.cvblocks`, beside the file on the
// server): what a player's old copy of the file needs to become the new one
// without fetching the blocks it already holds.
//
// Format, version 2 (version 1 is read too), every number little-endian:
//
//   offset  size  field
//   0       8     "CVBLOCKS"
//   8       4     version (2; 1 for a map without checkpoints)
//   12      4     block size B: a power of two, 4 KiB to 16 MiB
//   16      4     sub-block size S: a power of two, 1 KiB to B
//   20      4     version 2: the checkpoint interval C, a power of two from
//                 64 KiB to 1 GiB and at least B; version 1: flags, 0
//                 (anything else is a later format)
//   24      8     the file's length L (at most 2^50)
//   32      32    the file's MD5 as update.txt lists it: 32 lowercase hex digits
//   64      12*N  the block table, N = ceil(L / B) entries: a 4-byte weak
//                 rolling checksum (WeakChecksum) and an 8-byte strong hash
//                 (StrongHash) of each block; the last block may be short
//   64+12N  16*K  version 2: the checkpoints, K = ceil(L / C) - 1 (0 for an
//                 empty file): the MD5's state (its four 32-bit words A, B, C,
//                 D) after the file's first C, 2C, ..., K*C bytes
//   ...     8*M   the sub-block table, M = ceil(L / S): the strong hash of
//                 every sub-block
//
// and nothing after: a map is exactly 64 + 12N + 16K + 8M bytes long. The
// block table and the checkpoints are what a client reads first (with the
// header, in one range); the sub-block table is read only in the parts
// around a change, to narrow what must be fetched from whole blocks down to
// sub-blocks.
//
// The strong hash is XXH3-64 (its 64-bit result, little-endian), a fast hash
// with no known weakness on data that is not made against it; the whole
// file's MD5 is verified at the end of every update anyway. The checkpoints
// let a client hash the intervals of the new file side by side: each one
// starts from its checkpoint and must end in the next, the last in the MD5,
// and the first starts from MD5's own initial state, so the file that passes
// has exactly that MD5 (wrong checkpoints can only fail the check).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash/md5.h"

namespace cv {

inline constexpr std::size_t kBlockMapHeaderSize = 64;
inline constexpr std::size_t kBlockSumSize = 12;
inline constexpr std::size_t kSubBlockSumSize = 8;
inline constexpr std::size_t kCheckpointSize = 16;
inline constexpr std::uint32_t kBlockMapVersion = 2;
// Maps of this version have no checkpoints (field 20 is flags, 0).
inline constexpr std::uint32_t kBlockMapVersionWithoutCheckpoints = 1;
inline constexpr std::uint32_t kMinBlockSize = 4 * 1024;
inline constexpr std::uint32_t kMaxBlockSize = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMinSubBlockSize = 1024;
inline constexpr std::uint64_t kMaxMappedLength = std::uint64_t{1} << 50;
inline constexpr std::uint32_t kMinCheckpointInterval = 64 * 1024;
inline constexpr std::uint32_t kMaxCheckpointInterval = 1024 * 1024 * 1024;

// The block and sub-block sizes the publisher's tool writes unless told
// otherwise.
inline constexpr std::uint32_t kDefaultBlockSize = 128 * 1024;
inline constexpr std::uint32_t kDefaultSubBlockSize = 4 * 1024;
// A checkpoint every MiB: 16 bytes a MiB of map, and intervals small enough
// for a few hashing threads to take turns on a file as it is put together.
inline constexpr std::uint32_t kDefaultCheckpointInterval = 1024 * 1024;

// The MD5's state words (A, B, C, D) at a checkpoint.
using DigestState = std::array<std::uint32_t, 4>;

struct BlockMapHeader {
  std::uint32_t blockSize = 0;
  std::uint32_t subBlockSize = 0;
  std::uint32_t checkpointInterval = 0;  // 0: a version-1 map, without checkpoints
  std::uint64_t fileLength = 0;
  std::string md5;  // 32 lowercase hex digits

  std::uint64_t BlockCount() const;
  std::uint64_t SubBlockCount() const;
  std::uint64_t CheckpointCount() const;
  // Where the checkpoints and the sub-block table start, and the whole map's length.
  std::uint64_t CheckpointOffset() const;
  std::uint64_t SubTableOffset() const;
  std::uint64_t MapLength() const;
  // The length of block `i` (the last may be short), of sub-block `j`.
  std::uint32_t BlockLength(std::uint64_t i) const;
  std::uint32_t SubBlockLength(std::uint64_t j) const;
};

struct BlockSum {
  std::uint32_t weak = 0;
  std::uint64_t strong = 0;
  bool operator==(const BlockSum&) const = default;
};

// The header from the first kBlockMapHeaderSize bytes of a map; nothing for
// anything that is not a version-2 or version-1 header within the limits above.
std::optional<BlockMapHeader> ReadBlockMapHeader(std::string_view bytes);
// The block table from its bytes (exactly 12 * BlockCount()); nothing when
// the length is not that.
std::optional<std::vector<BlockSum>> ReadBlockTable(const BlockMapHeader& header, std::string_view bytes);
// The checkpoints from their bytes (exactly 16 * CheckpointCount()); nothing
// when the length is not that.
std::optional<std::vector<DigestState>> ReadCheckpoints(const BlockMapHeader& header, std::string_view bytes);
// Strong hashes from `bytes` (a whole number of 8-byte entries; nothing otherwise).
std::optional<std::vector<std::uint64_t>> ReadSubBlockHashes(std::string_view bytes);

// A whole map read at once (the tool's verify, tests).
struct BlockMap {
  BlockMapHeader header;
  std::vector<BlockSum> blocks;
  std::vector<DigestState> checkpoints;
  std::vector<std::uint64_t> subBlocks;
};
std::optional<BlockMap> ReadBlockMap(std::string_view bytes);

// The strong hash of a block or sub-block.
std::uint64_t StrongHash(const void* data, std::size_t n);

// The weak checksum of a window of bytes, and its rolling form: a window of
// a fixed length slides one byte at a time at a constant cost.
std::uint32_t WeakChecksum(const unsigned char* data, std::size_t n);

class RollingChecksum {
 public:
  // Starts over the window data[0, n).
  void Start(const unsigned char* data, std::size_t n);
  // Slides the window one byte: `out` leaves at its front, `in` enters at its back.
  void Roll(unsigned char out, unsigned char in);
  std::uint32_t Value() const;

 private:
  // The window's polynomial (see block_checksum.h) and the power of the
  // multiplier that takes the leaving byte out of it.
  std::uint64_t m_hash = 0;
  std::uint64_t m_outFactor = 1;
};

// Makes the map of a file from its bytes, fed in order in pieces of any size.
// A checkpoint interval of 0 makes a version-1 map (no checkpoints); one
// below the block size is taken as the block size.
class BlockMapBuilder {
 public:
  BlockMapBuilder(std::uint32_t blockSize = kDefaultBlockSize, std::uint32_t subBlockSize = kDefaultSubBlockSize,
                  std::uint32_t checkpointInterval = kDefaultCheckpointInterval);
  void Feed(const void* data, std::size_t n);
  // Whether it takes the MD5 of the bytes fed (for the checkpoints), and
  // then that MD5's text (32 lowercase hex digits) so far.
  bool HashesMd5() const;
  std::string Md5Text() const;
  // The whole map, given the file's MD5 text (32 hex digits, written in
  // lowercase); empty when no reader would take it.
  std::string Finish(std::string_view md5);

 private:
  std::uint32_t m_blockSize, m_subBlockSize, m_checkpointInterval;
  std::uint64_t m_length = 0;
  Md5Context m_md5;  // for the checkpoints
  std::string m_block;  // the unfinished block
  std::vector<BlockSum> m_blocks;
  std::vector<DigestState> m_checkpoints;
  std::vector<std::uint64_t> m_subBlocks;
};

}  // namespace cv
