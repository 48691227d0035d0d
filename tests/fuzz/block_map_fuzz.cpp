// libFuzzer target: arbitrary bytes as a block map (`<file>.cvblocks`).
//
// Besides the sanitizers' checks, it asserts that a map the reader takes is
// exactly what its fields say (written back field by field it gives the same
// bytes) and that the matcher and planner, run with it over the input itself
// as an old file, make pieces that cover the described file exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "patch/block_map.h"
#include "patch/block_match.h"

namespace {

// Prints the violated property and aborts, so that the fuzzer keeps the input as a crash, whatever
// the build does with assertions.
void Require(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("property violated: %s\n", what);
    std::abort();
  }
}

// Appends the lowest `bytes` bytes of `v`, lowest first (little-endian): v = 0x0102 with bytes = 4
// appends 02 01 00 00.
void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Serves the fuzz input itself as the old file: every read succeeds, and a read past its end
// aborts as a violated property instead of returning false.
class BytesSource : public cv::IBlockSource {
 public:
  explicit BytesSource(std::string_view bytes) : m_bytes(bytes) {}
  std::uint64_t Length() const override { return m_bytes.size(); }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override {
    // The offset is checked first so that the subtraction cannot wrap: with a size of 10, offset 8
    // and n 4, 10 - 8 = 2 < 4 fails.
    Require(offset <= m_bytes.size() && m_bytes.size() - offset >= n, "read outside the old file");
    std::memcpy(data, m_bytes.data() + offset, n);
    return true;
  }

 private:
  std::string_view m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto map = cv::ReadBlockMap(bytes);
  // Both readers run on every input, so that a map taken whole while its header alone is refused
  // is caught.
  const auto header = cv::ReadBlockMapHeader(bytes);
  if (!map) return 0;
  Require(header.has_value(), "map taken whose header alone is refused");

  const cv::BlockMapHeader& h = map->header;
  Require(h.blockSize >= cv::kMinBlockSize && h.blockSize <= cv::kMaxBlockSize, "block size out of range");
  // x & (x - 1) is zero only for a power of two or zero: 4096 & 4095 = 0, while 4097 & 4096 =
  // 4096.
  Require((h.blockSize & (h.blockSize - 1)) == 0 && (h.subBlockSize & (h.subBlockSize - 1)) == 0,
          "size not a power of two");
  Require(h.subBlockSize >= cv::kMinSubBlockSize && h.subBlockSize <= h.blockSize, "sub-block size out of range");
  Require(h.fileLength <= cv::kMaxMappedLength, "length out of range");
  Require(map->blocks.size() == h.BlockCount() && map->subBlocks.size() == h.SubBlockCount(), "table sizes");
  // The map must use the whole input; trailing bytes after the tables are not allowed.
  Require(size == h.MapLength(), "map of another length taken");

  Require(map->checkpoints.size() == h.CheckpointCount(), "checkpoint count");
  Require(h.checkpointInterval == 0 || ((h.checkpointInterval & (h.checkpointInterval - 1)) == 0 &&
                                        h.checkpointInterval >= cv::kMinCheckpointInterval &&
                                        h.checkpointInterval <= cv::kMaxCheckpointInterval),
          "checkpoint interval out of range");
  // Rebuilds the file field by field, in the order the map's fields are declared here; the version
  // depends only on whether checkpoints are used.
  std::string back("CVBLOCKS", 8);
  Put(back, h.checkpointInterval != 0 ? cv::kBlockMapVersion : cv::kBlockMapVersionWithoutCheckpoints, 4);
  Put(back, h.blockSize, 4);
  Put(back, h.subBlockSize, 4);
  Put(back, h.checkpointInterval, 4);
  Put(back, h.fileLength, 8);
  back += h.md5;
  for (const cv::BlockSum& b : map->blocks) {
    Put(back, b.weak, 4);
    Put(back, b.strong, 8);
  }
  for (const cv::DigestState& c : map->checkpoints) {
    for (const std::uint32_t w : c) Put(back, w, 4);
  }
  for (const std::uint64_t s : map->subBlocks) Put(back, s, 8);
  Require(back == bytes, "map does not round-trip");

  // The input as the old file of the file it describes.
  BytesSource old(bytes);
  // Every read succeeds here, so a failure can only come from the matcher itself.
  const auto matches = cv::MatchBlocks(h, map->blocks, old);
  Require(matches.has_value(), "matching failed with every read possible");
  for (std::size_t i = 0; i < matches->oldOffset.size(); ++i) {
    if (!matches->oldOffset[i]) continue;
    const std::uint64_t at = *matches->oldOffset[i];
    const std::uint32_t n = h.BlockLength(i);
    // BlockLength(i) rather than blockSize, since the file's last block may be shorter.
    Require(at <= size && size - at >= n, "match outside the old file");
    Require(cv::StrongHash(data + at, n) == map->blocks[i].strong, "match without the block's hash");
  }
  std::map<std::uint64_t, std::vector<std::uint64_t>> subs;
  // Sub-block slots reserved per block: with 4096 and 1024 that is 4, and a last block of 1500
  // bytes uses only (1500 + 1023) / 1024 = 2 of them.
  const std::uint64_t perBlock = h.blockSize / h.subBlockSize;
  for (const std::uint64_t i : cv::BlocksToRefine(*matches)) {
    const std::uint64_t count = (h.BlockLength(i) + h.subBlockSize - 1) / h.subBlockSize;
    subs[i].assign(map->subBlocks.begin() + static_cast<std::ptrdiff_t>(i * perBlock),
                   map->subBlocks.begin() + static_cast<std::ptrdiff_t>(i * perBlock + count));
  }
  const auto pieces = cv::PlanPieces(h, map->blocks, *matches, subs, old);
  Require(pieces.has_value(), "planning failed with every read possible");
  // The pieces must tile the file: each starts where the one before it ended and is not empty.
  std::uint64_t at = 0;
  for (const cv::DeltaPiece& p : *pieces) {
    Require(p.offset == at && p.length > 0, "pieces leave a gap or overlap");
    if (p.oldOffset) {
      Require(*p.oldOffset <= size && size - *p.oldOffset >= p.length, "copied piece outside the old file");
      Require(cv::StrongHash(data + *p.oldOffset, p.length) == p.strong, "copied piece without its hash");
    }
    at += p.length;
  }
  Require(at == h.fileLength, "pieces do not cover the file");
  std::uint64_t last = 0;
  // The fetch ranges must rise without overlapping and end inside the described file.
  for (const cv::FetchRange& r : cv::FetchRanges(*pieces, 4096, 65536)) {
    Require(r.first >= last && r.length > 0 && r.first + r.length <= h.fileLength, "requests out of order");
    last = r.first + r.length;
  }
  return 0;
}
