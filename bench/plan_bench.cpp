// Times the planning of a patch update whose map a hostile server chose:
// 4 KiB blocks over 2 GiB with every other block changed, 262,144 gaps of
// one block each, every gap refined by its 1 KiB sub-blocks at both edges
// (none of them found in the old copy, so every place is read). The old
// copy is a sparse file of 2 GiB read through the update's own reader.
//
// Prints the seconds (wall clock and processor) of planning every gap as
// the update does (the blocks to refine, the plan of the gap, its
// requests), with the old copy's bytes in memory (the planning alone) and
// read from its file, the goal beside them, and two references: the whole
// file planned at once (what any planning must cost) and, measured on a
// sample and scaled to every gap, a plan per gap that goes through the
// whole block table. Nothing is asserted.
//
//   plan_bench [DIR]   the sparse file is made in DIR (default: the temp folder)
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "patch/block_map.h"
#include "patch/block_match.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBlock = 4 * 1024;
constexpr std::uint32_t kSubBlock = 1024;
constexpr std::uint64_t kLength = 2ull * 1024 * 1024 * 1024;
constexpr double kGoalSeconds = 1.0;
// Gaps planned the whole-table way; their time is scaled to every gap.
constexpr std::uint64_t kSample = 512;

// The same old copy without its reads: zeros, as the sparse file holds.
class ZeroSource final : public cv::IBlockSource {
 public:
  std::uint64_t Length() const override { return kLength; }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override {
    if (offset > kLength || n > kLength - offset) return false;
    std::memset(data, 0, n);
    return true;
  }
};

class FileSource final : public cv::IBlockSource {
 public:
  bool Open(const fs::path& p) { return m_file.Open(p.wstring()); }
  std::uint64_t Length() const override { return m_file.Length(); }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override { return m_file.ReadAt(offset, data, n); }

 private:
  cv::FileReader m_file;
};

// Wall-clock and processor seconds since a start: on a shared machine the
// processor's are the figure to compare.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double Wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(); }
  double Cpu() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

// The sub-block hashes of the blocks to refine: none of them the old copy's.
std::map<std::uint64_t, std::vector<std::uint64_t>> SubHashes(const std::vector<std::uint64_t>& refine) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> out;
  for (const std::uint64_t b : refine) out[b] = {b * 4 + 1, b * 4 + 2, b * 4 + 3, b * 4 + 4};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path oldPath = dir / "cv-plan-bench-old.bin";
  {
    std::FILE* f = std::fopen(oldPath.string().c_str(), "wb");
    if (f == nullptr) {
      std::fputs("plan_bench: cannot make the old copy\n", stderr);
      return 1;
    }
    std::fclose(f);
    std::error_code ec;
    fs::resize_file(oldPath, kLength, ec);  // sparse: no disk space taken
    if (ec) {
      std::fputs("plan_bench: cannot size the old copy\n", stderr);
      fs::remove(oldPath, ec);
      return 1;
    }
  }
  FileSource old;
  if (!old.Open(oldPath)) {
    std::fputs("plan_bench: cannot open the old copy\n", stderr);
    return 1;
  }

  cv::BlockMapHeader header;
  header.blockSize = kBlock;
  header.subBlockSize = kSubBlock;
  header.checkpointInterval = 64 * 1024;
  header.fileLength = kLength;
  header.md5 = std::string(32, '0');
  const std::uint64_t count = header.BlockCount();
  std::vector<cv::BlockSum> blocks(count);
  for (std::uint64_t i = 0; i < count; ++i) blocks[i] = cv::BlockSum{static_cast<std::uint32_t>(i), i * 7 + 1};
  // Even blocks are found where they are; odd ones changed, each a gap.
  std::vector<cv::BlockGap> gaps;
  for (std::uint64_t i = 1; i < count; i += 2) {
    cv::BlockGap g{i, i + 1, i * kBlock - kBlock, std::nullopt};
    if (i + 1 < count) g.after = (i + 1) * kBlock;
    gaps.push_back(g);
  }

  // Every gap as the update plans it: the blocks to refine, the plan, its requests.
  std::uint64_t pieces = 0, requests = 0;
  const auto planEveryGap = [&](cv::IBlockSource& source) {
    pieces = requests = 0;
    cv::PlanReads reads(source);  // as a fetching thread keeps them
    for (const cv::BlockGap& g : gaps) {
      const auto plan = cv::PlanGap(header, blocks, g, SubHashes(cv::GapBlocksToRefine(g, count)), reads);
      if (!plan) return false;
      pieces += plan->size();
      requests += cv::FetchRanges(*plan, 16 * 1024, 16ull * 1024 * 1024).size();
    }
    return true;
  };
  ZeroSource zeros;
  Clock t0;
  if (!planEveryGap(zeros)) return 1;
  const double inMemory = t0.Wall(), inMemoryCpu = t0.Cpu();
  t0 = Clock{};
  if (!planEveryGap(old)) {
    std::fputs("plan_bench: a gap could not be planned\n", stderr);
    return 1;
  }
  const double perGap = t0.Wall(), perGapCpu = t0.Cpu();

  // The whole file at once.
  cv::BlockMatches matches;
  matches.oldOffset.assign(count, std::nullopt);
  for (std::uint64_t i = 0; i < count; i += 2) matches.oldOffset[i] = i * kBlock;
  const std::vector<std::uint64_t> refineAll = cv::BlocksToRefine(matches);
  const auto subAll = SubHashes(refineAll);
  t0 = Clock{};
  const auto whole = cv::PlanPieces(header, blocks, matches, subAll, old);
  const double wholeSeconds = t0.Wall(), wholeCpu = t0.Cpu();

  // A sample of gaps planned through the whole block table each.
  t0 = Clock{};
  for (std::uint64_t k = 0; k < kSample; ++k) {
    const cv::BlockGap& g = gaps[k * (gaps.size() / kSample)];
    cv::BlockMatches around;
    around.oldOffset.assign(count, std::nullopt);
    around.oldOffset[g.first - 1] = g.before;
    if (g.end < count) around.oldOffset[g.end] = g.after;
    std::vector<std::uint64_t> refine;
    for (const std::uint64_t b : cv::BlocksToRefine(around)) {
      if (b >= g.first && b < g.end) refine.push_back(b);
    }
    if (!cv::PlanPieces(header, blocks, around, SubHashes(refine), old, g.first, g.end)) return 1;
  }
  const double scale = static_cast<double>(gaps.size()) / kSample;
  const double tableWay = t0.Wall() * scale, tableWayCpu = t0.Cpu() * scale;

  std::error_code ec;
  fs::remove(oldPath, ec);
  std::printf("blocks %llu, gaps %zu, pieces %llu, requests %llu\n", static_cast<unsigned long long>(count),
              gaps.size(), static_cast<unsigned long long>(pieces), static_cast<unsigned long long>(requests));
  std::printf("                                           wall s     cpu s\n");
  std::printf("plan of every gap, the old copy in memory: %9.3f %9.3f  (goal: below %.1f s)\n", inMemory,
              inMemoryCpu, kGoalSeconds);
  std::printf("the same, the old copy read from its file: %9.3f %9.3f\n", perGap, perGapCpu);
  std::printf("the whole file at once, from the file:     %9.3f %9.3f  (%zu pieces)\n", wholeSeconds, wholeCpu,
              whole ? whole->size() : 0);
  std::printf("every gap through the block table:         %9.1f %9.1f  (scaled from %llu gaps: %.0f times the plan "
              "of every gap)\n",
              tableWay, tableWayCpu, static_cast<unsigned long long>(kSample), tableWayCpu / perGapCpu);
  return 0;
}
